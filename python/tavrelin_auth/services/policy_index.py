"""Answers to the permission service's two questions whose cost does not grow with the policy.

casbin's ``enforce`` evaluates the matcher against every "p" rule in turn. For the model this
system ships (r = p = sub, obj, act; g = _, _; allow-override effect; matcher
``g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act``) a request is allowed exactly when one
of the subjects that ``g`` links the user to holds the rule (subject, obj, act). So two things
answer it:

- the subjects linked to the user, walked in casbin's own role manager: the very object that
  ``g`` and the role look-ups read, so every role change is seen with nothing to keep in step,
  and the walk costs the user's roles, not the size of the policy;
- whether a rule is held: ``IndexedPolicy`` takes the place of the plain "p" list in the
  enforcer's model and counts each rule that goes in or out. A load, the clear of
  ``check_table`` or a filtered removal puts a new plain list in place; the next question finds
  it and indexes it.

Casbin stays the store and the source of truth. Whatever this module cannot answer exactly
(another model, a switched-off enforcer, a rule of the wrong size, another role manager, an
unhashable value) gives None, and the caller asks casbin.
"""

from __future__ import annotations

import copy

from casbin.effect import AllowOverrideEffector
from casbin.rbac.default_role_manager import RoleManager

# The matcher this module answers for, as casbin keeps it, without blanks.
_MATCHER = "g(r_sub,p_sub)&&r_obj==p_obj&&r_act==p_act"
_EFFECT = "some(where (p_eft == allow))"


class IndexedPolicy(list):
    """casbin's list of "p" rules that also counts each rule of three hashable values.

    Counts, not a set: a load keeps duplicate rows. Rules of another size are only counted as
    odd ones; while there is one, casbin must answer (its enforce may raise on it).
    """

    __slots__ = ("held", "odd")

    def __init__(self, rules=()) -> None:
        super().__init__(rules)
        self.held: dict[tuple, int] = {}
        self.odd = 0
        held = self.held
        for rule in self:
            try:
                if len(rule) == 3:
                    key = tuple(rule)
                    held[key] = held.get(key, 0) + 1
                    continue
            except TypeError:
                pass
            self.odd += 1

    def _count(self, rule, step: int) -> None:
        try:
            if len(rule) == 3:
                key = tuple(rule)
                count = self.held.get(key, 0) + step
                if count:
                    self.held[key] = count
                else:
                    del self.held[key]
                return
        except TypeError:
            pass
        self.odd += step

    def append(self, rule) -> None:
        super().append(rule)
        self._count(rule, 1)

    def insert(self, index, rule) -> None:
        super().insert(index, rule)
        self._count(rule, 1)

    def extend(self, rules) -> None:
        rules = list(rules)
        super().extend(rules)
        for rule in rules:
            self._count(rule, 1)

    def __iadd__(self, rules):
        self.extend(rules)
        return self

    def __imul__(self, times):
        super().__imul__(times)
        self.__init__(list(self))
        return self

    def remove(self, rule) -> None:
        self.pop(self.index(rule))

    def pop(self, index=-1):
        rule = super().pop(index)
        self._count(rule, -1)
        return rule

    def clear(self) -> None:
        super().clear()
        self.held.clear()
        self.odd = 0

    def __setitem__(self, index, value) -> None:
        if isinstance(index, slice):
            value = list(value)
            old = super().__getitem__(index)
            super().__setitem__(index, value)
            for rule in old:
                self._count(rule, -1)
            for rule in value:
                self._count(rule, 1)
        else:
            old = super().__getitem__(index)
            super().__setitem__(index, value)
            self._count(old, -1)
            self._count(value, 1)

    def __delitem__(self, index) -> None:
        old = super().__getitem__(index)
        super().__delitem__(index)
        for rule in old if isinstance(index, slice) else (old,):
            self._count(rule, -1)

    # Copies are plain lists: a load deep-copies the model and must not carry the counts along.
    def __copy__(self):
        return list(self)

    def __deepcopy__(self, memo):
        copied = []
        memo[id(self)] = copied
        copied.extend(copy.deepcopy(rule, memo) for rule in self)
        return copied

    def __reduce_ex__(self, protocol):
        return list, (list(self),)


def _recognised(model) -> bool:
    sections = model.model
    try:
        g = sections["g"]
        return (
            sections["r"]["r"].tokens == ["r_sub", "r_obj", "r_act"]
            and sections["p"]["p"].tokens == ["p_sub", "p_obj", "p_act"]
            and list(g) == ["g"]
            and g["g"].value.replace(" ", "") == "_,_"
            and not g["g"].params_tokens
            and sections["e"]["e"].value == _EFFECT
            and "".join(sections["m"]["m"].value.split()) == _MATCHER
        )
    except (KeyError, TypeError, AttributeError):
        return False


def _plain_role_manager(rm) -> bool:
    return type(rm) is RoleManager and rm.matching_func is None


def _rules(enforcer):
    """The counted "p" rules and the role manager of ``g``, or None when casbin must answer."""
    if not enforcer.enabled or enforcer.cond_rm_map or type(enforcer.eft) is not AllowOverrideEffector:
        return None
    model = enforcer.model
    sections = model.model
    try:
        policy_ast, rm = sections["p"]["p"], sections["g"]["g"].rm
    except (KeyError, TypeError):
        return None
    rm_map = enforcer.rm_map
    if len(rm_map) != 1 or rm_map.get("g") is not rm or not _plain_role_manager(rm):
        return None
    rules = policy_ast.policy
    if type(rules) is not IndexedPolicy:
        if not _recognised(model):
            return None
        rules = policy_ast.policy = IndexedPolicy(rules)
    if rules.odd or not rules:
        return None  # casbin raises on odd rules; an empty policy it matches against blanks
    return rules.held, rm


def allows(enforcer, sub, obj, act) -> bool | None:
    """What ``enforcer.enforce(sub, obj, act)`` answers, or None when casbin must answer."""
    found = _rules(enforcer)
    if found is None:
        return None
    held, rm = found
    try:
        # g(sub, s) holds for the subjects up to max_hierarchy_level - 1 links away, sub included.
        levels = rm.max_hierarchy_level
        if levels <= 0:
            return False
        if (sub, obj, act) in held:
            return True
        user = rm.all_roles.get(sub)
    except TypeError:
        return None
    if user is None:
        return False
    seen = {user}
    layer = [user]
    for _ in range(levels - 1):
        following = []
        for role in layer:
            for linked in role.roles:
                if linked not in seen:
                    if (linked.name, obj, act) in held:
                        return True
                    seen.add(linked)
                    following.append(linked)
        if not following:
            return False
        layer = following
    return False


def holds_role(enforcer, name, role) -> bool | None:
    """Whether ``role`` is among ``get_implicit_roles_for_user(name)``, or None when casbin
    must answer."""
    managers = list(enforcer.rm_map.values())
    if len(managers) != 1 or not _plain_role_manager(managers[0]):
        return None
    try:
        user = managers[0].all_roles.get(name)
    except TypeError:
        return None
    if user is None:
        return False
    seen = set()
    waiting = [user]
    while waiting:
        for linked in waiting.pop().roles:
            if linked not in seen:
                if linked.name == role:
                    return True
                seen.add(linked)
                waiting.append(linked)
    return False
