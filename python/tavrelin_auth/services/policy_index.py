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

casbin keeps the rule lists it is given and hands them out live (``get_policy()``). Editing one
of them in place is seen only at the next rebuild: the counts follow what goes in and out of
the list, not what happens to a rule while it is there. A removal takes off the count its rule
went in with; when the rule's value no longer matches it, the index is marked stale and the
next question counts casbin's list again.

Casbin stays the store and the source of truth. Whatever this module cannot answer exactly
(another model, a switched-off enforcer, a rule of the wrong size, another role manager, an
unhashable value) gives None, and the caller asks casbin. So does every question under a casbin
other than a 2.8 release (checked at the first question, with one warning logged): the counts
rely on which list methods casbin 2.8 calls and where it puts a new list in place.
"""

from __future__ import annotations

import copy
import functools
import importlib.metadata
from collections.abc import Callable, Iterable
from typing import Any, Self, SupportsIndex

from casbin.effect import AllowOverrideEffector  # type: ignore[import-untyped]
from casbin.rbac.default_role_manager import RoleManager  # type: ignore[import-untyped]
from tavrelin_core.logger.logging_ import logging

# The casbin releases whose changes to the rule lists (which list methods they call, where they
# put a new list in place) this module follows.
_CASBIN_SERIES = "2.8"
# The matcher this module answers for, as casbin keeps it, without blanks.
_MATCHER = "g(r_sub,p_sub)&&r_obj==p_obj&&r_act==p_act"
_EFFECT = "some(where (p_eft == allow))"


def _installed_casbin() -> str | None:
    try:
        return importlib.metadata.version("pycasbin")
    except importlib.metadata.PackageNotFoundError:
        return None


@functools.cache
def casbin_followed() -> bool:
    """Whether the running casbin is one this module follows; if not, says so once."""
    version = _installed_casbin()
    if version is not None and version.split(".")[:2] == _CASBIN_SERIES.split("."):
        return True
    logging.warning(
        f"permission index off: casbin {version or 'of an unknown version'} is not a {_CASBIN_SERIES} release, "
        f"whose changes to its rule lists the index follows; casbin answers every permission and role question"
    )
    return False


def _key(rule: Any) -> tuple[Any, ...] | None:
    """The rule as counted: three hashable values, else None (an odd rule)."""
    try:
        if len(rule) == 3:
            key = tuple(rule)
            hash(key)
            return key
    except TypeError:
        pass
    return None


class IndexedPolicy(list[Any]):
    """casbin's list of "p" rules that also counts each rule of three hashable values.

    Counts, not a set: a load keeps duplicate rows. Rules of another size are only counted as
    odd ones; while there is one, casbin must answer (its enforce may raise on it). Each
    position keeps the key its rule was counted under, so a removal takes off what went in;
    a rule whose value differs from that key was edited in place, and the counts are then
    stale until the next question counts the list again.
    """

    __slots__ = ("_keys", "held", "odd", "stale")

    def __init__(self, rules: Iterable[Any] = ()) -> None:
        super().__init__(rules)
        self.recount()

    def recount(self) -> None:
        """Counts the rules as they are now."""
        self._keys = [_key(rule) for rule in self]
        self.held: dict[tuple[Any, ...], int] = {}
        self.odd = 0
        self.stale = False
        held = self.held
        for key in self._keys:
            if key is None:
                self.odd += 1
            else:
                held[key] = held.get(key, 0) + 1

    def _count_in(self, key: tuple[Any, ...] | None) -> None:
        if key is None:
            self.odd += 1
        else:
            self.held[key] = self.held.get(key, 0) + 1

    def _count_out(self, rule: Any, key: tuple[Any, ...] | None) -> None:
        """Takes off the count ``rule`` went in with (``key``); its value now tells whether
        it was edited in place since."""
        if key is None:
            self.odd -= 1
        else:
            count = self.held.get(key, 0) - 1
            if count > 0:
                self.held[key] = count
            else:
                self.held.pop(key, None)
        if _key(rule) != key:
            self.stale = True

    def append(self, rule: Any) -> None:
        key = _key(rule)
        super().append(rule)
        self._keys.append(key)
        self._count_in(key)

    def insert(self, index: SupportsIndex, rule: Any) -> None:
        key = _key(rule)
        super().insert(index, rule)
        self._keys.insert(index, key)
        self._count_in(key)

    def extend(self, rules: Iterable[Any]) -> None:
        for rule in list(rules):
            self.append(rule)

    def __iadd__(self, rules: Iterable[Any]) -> Self:  # type: ignore[misc]  # list takes any iterable here
        self.extend(rules)
        return self

    def __imul__(self, times: SupportsIndex) -> Self:
        super().__imul__(times)
        self.recount()
        return self

    def remove(self, rule: Any) -> None:
        self.pop(self.index(rule))

    def pop(self, index: SupportsIndex = -1) -> Any:
        rule = super().pop(index)
        self._count_out(rule, self._keys.pop(index))
        return rule

    def clear(self) -> None:
        super().clear()
        self.recount()

    def sort(self, *, key: Callable[[Any], Any] | None = None, reverse: bool = False) -> None:
        super().sort(key=key, reverse=reverse)
        self.recount()

    def reverse(self) -> None:
        super().reverse()
        self._keys.reverse()

    def __setitem__(self, index: SupportsIndex | slice, value: Any) -> None:
        if isinstance(index, slice):
            rules = list(value)
            old, old_keys = super().__getitem__(index), self._keys[index]
            super().__setitem__(index, rules)
            keys = [_key(rule) for rule in rules]
            self._keys[index] = keys
        else:
            old, old_keys = [super().__getitem__(index)], [self._keys[index]]
            rules, keys = [value], [_key(value)]
            super().__setitem__(index, value)
            self._keys[index] = keys[0]
        for rule, key in zip(old, old_keys, strict=True):
            self._count_out(rule, key)
        for key in keys:
            self._count_in(key)

    def __delitem__(self, index: SupportsIndex | slice) -> None:
        if isinstance(index, slice):
            old, old_keys = super().__getitem__(index), self._keys[index]
        else:
            old, old_keys = [super().__getitem__(index)], [self._keys[index]]
        super().__delitem__(index)
        del self._keys[index]
        for rule, key in zip(old, old_keys, strict=True):
            self._count_out(rule, key)

    # Copies are plain lists: a load deep-copies the model and must not carry the counts along.
    def __copy__(self) -> list[Any]:
        return list(self)

    def __deepcopy__(self, memo: dict[int, Any]) -> list[Any]:
        copied: list[Any] = []
        memo[id(self)] = copied
        copied.extend(copy.deepcopy(rule, memo) for rule in self)
        return copied

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        return list, (list(self),)


def _recognised(model: Any) -> bool:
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


def _plain_role_manager(rm: Any) -> bool:
    return type(rm) is RoleManager and rm.matching_func is None


def _rules(enforcer: Any) -> tuple[dict[tuple[Any, ...], int], Any] | None:
    """The counted "p" rules and the role manager of ``g``, or None when casbin must answer."""
    if not casbin_followed():
        return None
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
    elif rules.stale:
        rules.recount()
    if rules.odd or not rules:
        return None  # casbin raises on odd rules; an empty policy it matches against blanks
    return rules.held, rm


def allows(enforcer: Any, sub: Any, obj: Any, act: Any) -> bool | None:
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
        if held.get((sub, obj, act), 0) > 0:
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
                    if held.get((linked.name, obj, act), 0) > 0:
                        return True
                    seen.add(linked)
                    following.append(linked)
        if not following:
            return False
        layer = following
    return False


def holds_role(enforcer: Any, name: Any, role: Any) -> bool | None:
    """Whether ``role`` is among ``get_implicit_roles_for_user(name)``, or None when casbin
    must answer."""
    if not casbin_followed():
        return None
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
