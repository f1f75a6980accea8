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
  enforcer's model and keeps, for each rule value, where its rules are. casbin's own changes
  go through it at a cost that does not grow with the policy either: its duplicate checks
  (``rule in policy``) read the index, and a removal finds its rule's position without
  comparing rules, so it costs the list's own shift.

A load or the clear of ``check_table`` puts a new plain list in place; the next question, or
``prepare`` ahead of it, indexes it. A filtered removal puts in place the old list less the
rules it took; the next question takes those out of the index instead of indexing anew.

casbin keeps the rule lists it is given and hands them out live (``get_policy()``). Editing one
of them in place is seen only at the next rebuild: the index follows what goes in and out of
the list, not what happens to a rule while it is there. Sooner, when the index meets the edited
rule: a removal takes off what its rule went in with, and a rule found held is first checked
against its value; a mismatch marks the index stale, and the next question indexes casbin's
list again (until then casbin's duplicate checks scan the list). So an edit never makes the
index allow what casbin refuses; until the index meets it, a rule edited into a value is not
seen as holding it (the index refuses it, and casbin's duplicate check misses it).

Casbin stays the store and the source of truth. Whatever this module cannot answer exactly
(another model, a switched-off enforcer, a rule of the wrong size, another role manager, an
unhashable value) gives None, and the caller asks casbin. So does every question under a casbin
other than a 2.8 release (checked at the first question, with one warning logged): the index
relies on which list methods casbin 2.8 calls and where it puts a new list in place.
"""

from __future__ import annotations

import copy
import functools
import importlib.metadata
import operator
import sys
import weakref
from array import array
from bisect import bisect_left, insort
from collections.abc import Callable, Iterable, Iterator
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
# A filtered removal that takes more than one rule in this many is indexed anew: finding each
# removed rule costs a search of several steps, indexing anew one step for every rule.
_IN_STEP_SHARE = 8

Key = tuple[Any, ...]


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


def _key(rule: Any) -> Key | None:
    """The rule as indexed: three hashable values, else None (an odd rule)."""
    try:
        if len(rule) == 3:
            key = tuple(rule)
            hash(key)
            return key
    except TypeError:
        pass
    return None


class IndexedPolicy(list[Any]):
    """casbin's list of "p" rules that also keeps where the rules of each value are.

    Each rule gets a slot number when it goes in; slot numbers rise along the list, so a slot's
    position is a binary search over ``_slots`` (an array of 32-bit integers beside the list,
    shifted with it: half the bytes the list itself shifts), and the rules of one value are a
    short list of slots in ``held``. ``_recorded`` keeps, by slot, the value a rule went in
    with. Slot numbers stay below twice the length plus 1024 (past that they are numbered
    afresh), so 32 bits hold them for any list that fits in memory. Several slots per value,
    not a set: a load keeps duplicate rows. Rules of another size are only counted as odd ones;
    while there is one, casbin must answer (its enforce may raise on it). Changes casbin never
    makes (an insert before the end, a sort, slices) index the whole list again.
    """

    __slots__ = ("_recorded", "_slots", "held", "odd", "stale")

    def __init__(self, rules: Iterable[Any] = ()) -> None:
        super().__init__(rules)
        self.recount()

    def recount(self) -> None:
        """Indexes the rules as they are now."""
        recorded: list[Key | None] = []
        held: dict[Key, list[int]] = {}
        odd = 0
        for slot, rule in enumerate(self):  # _key and the count in one pass: one hash per rule
            try:
                key = tuple(rule) if len(rule) == 3 else None
                if key is not None:
                    slots = held.get(key)
                    if slots is None:
                        held[key] = [slot]
                    else:
                        slots.append(slot)
            except TypeError:
                key = None
            recorded.append(key)
            if key is None:
                odd += 1
        self._recorded = recorded
        self._slots = array("i", range(len(recorded)))
        self.held = held
        self.odd = odd
        self.stale = False

    # ---- what casbin asks
    def _find(self, rule: Any) -> int | None:
        """The position of the first rule indexed under ``rule``'s value, -1 for none, or None
        when the list must answer (a stale index, a rule of another kind)."""
        if self.stale or type(rule) is not list:
            return None
        key = _key(rule)
        if key is None:
            return None if self.odd else -1
        slots = self.held.get(key)
        if not slots:
            return -1
        position = bisect_left(self._slots, slots[0])
        first = self[position]
        if first == rule:
            return position
        if _key(first) != key:
            self.stale = True  # edited in place since it went in
        return None

    def confirmed(self, key: Key) -> bool:
        """Whether the first rule indexed under ``key`` (a held value) still has it; if not, it
        was edited in place and the index is stale."""
        first = self[bisect_left(self._slots, self.held[key][0])]
        if _key(first) == key:
            return True
        self.stale = True
        return False

    def __contains__(self, rule: object) -> bool:
        position = self._find(rule)
        if position is None:
            return super().__contains__(rule)
        return position >= 0

    def index(self, rule: Any, start: SupportsIndex = 0, stop: SupportsIndex = sys.maxsize) -> int:
        if operator.index(start) == 0 and operator.index(stop) >= len(self):
            position = self._find(rule)
            if position is not None and position >= 0:
                return position
        # Not indexed: casbin asks only for held rules, so this is a caller's own look-up, which
        # the list answers (it finds a rule edited in place too).
        return super().index(rule, start, stop)

    # ---- changes casbin makes
    def _count_in(self, slot: int, key: Key | None) -> None:
        if key is None:
            self.odd += 1
            return
        slots = self.held.get(key)
        if slots is None:
            self.held[key] = [slot]
        elif slots[-1] < slot:
            slots.append(slot)
        else:
            insort(slots, slot)

    def _count_out(self, slot: int, rule: Any) -> None:
        """Takes off what the rule in ``slot`` went in with; a rule whose value differs from it
        now was edited in place, and the index is stale."""
        key = self._recorded[slot]
        self._recorded[slot] = None
        if key is None:
            self.odd -= 1
        else:
            slots = self.held[key]
            if slots[0] == slot:
                del slots[0]
            else:
                slots.remove(slot)
            if not slots:
                del self.held[key]
        if _key(rule) != key:
            self.stale = True

    def _position(self, index: SupportsIndex) -> int:
        position = operator.index(index)
        if position < 0:
            position += len(self)
        if not 0 <= position < len(self):
            raise IndexError("list index out of range")
        return position

    def _drop(self, position: int) -> Any:
        rule = self[position]
        super().__delitem__(position)
        self._count_out(self._slots.pop(position), rule)
        return rule

    def append(self, rule: Any) -> None:
        key = _key(rule)
        super().append(rule)
        slot = len(self._recorded)
        self._recorded.append(key)
        self._slots.append(slot)
        self._count_in(slot, key)
        if slot > 2 * len(self) + 1024:
            self.recount()  # slots of removed rules add up; number them afresh

    def extend(self, rules: Iterable[Any]) -> None:
        for rule in list(rules):
            self.append(rule)

    def __iadd__(self, rules: Iterable[Any]) -> Self:  # type: ignore[misc]  # list takes any iterable here
        self.extend(rules)
        return self

    def remove(self, rule: Any) -> None:
        self._drop(self.index(rule))

    def pop(self, index: SupportsIndex = -1) -> Any:
        if not self:
            raise IndexError("pop from empty list")
        return self._drop(self._position(index))

    def __delitem__(self, index: SupportsIndex | slice) -> None:
        if isinstance(index, slice):
            super().__delitem__(index)
            self.recount()
        else:
            self._drop(self._position(index))

    def __setitem__(self, index: SupportsIndex | slice, value: Any) -> None:
        if isinstance(index, slice):
            super().__setitem__(index, list(value))
            self.recount()
            return
        position = self._position(index)
        old = self[position]
        super().__setitem__(position, value)
        slot = self._slots[position]
        self._count_out(slot, old)
        key = self._recorded[slot] = _key(value)
        self._count_in(slot, key)

    # ---- changes casbin never makes
    def insert(self, index: SupportsIndex, rule: Any) -> None:
        if operator.index(index) >= len(self):
            self.append(rule)
        else:
            super().insert(index, rule)
            self.recount()

    def __imul__(self, times: SupportsIndex) -> Self:
        super().__imul__(times)
        self.recount()
        return self

    def clear(self) -> None:
        super().clear()
        self.recount()

    def sort(self, *, key: Callable[[Any], Any] | None = None, reverse: bool = False) -> None:
        super().sort(key=key, reverse=reverse)
        self.recount()

    def reverse(self) -> None:
        super().reverse()
        self.recount()

    # ---- a filtered removal
    def _gone_from(self, rules: list[Any]) -> list[int] | None:
        """The positions of the rules that ``rules`` lacks when it is this list less some of its
        rules, in order, as casbin's filtered removal leaves it; None when it is not, or when so
        many went that indexing ``rules`` anew costs less.

        Each removed rule is the first rule of this list, past the last one found, that is not
        the very object at its place in ``rules`` (shifted by those found before it): a search
        that gallops, then halves. The result is then checked by comparing the kept stretches
        with ``rules``, value for value (a list comparison passes over the same objects without
        comparing them)."""
        taken = len(self) - len(rules)
        if taken < 0 or taken * _IN_STEP_SHARE > len(self):
            return None
        gone: list[int] = []
        end = len(rules)
        kept = 0  # rules[:kept] are this list's rules, those in gone left out
        while len(gone) < taken:
            offset = len(gone)
            if kept < end and rules[kept] is self[kept + offset]:
                good, step = kept, 1
                while good + step < end and rules[good + step] is self[good + step + offset]:
                    good += step
                    step *= 2
                bad = min(good + step, end)
                while bad - good > 1:
                    middle = (good + bad) // 2
                    if rules[middle] is self[middle + offset]:
                        good = middle
                    else:
                        bad = middle
                kept = bad
            if kept == end:
                gone.extend(range(kept + offset, len(self)))
                break
            gone.append(kept + offset)
        at = 0
        for start, stop in _stretches(gone, len(self)):
            if rules[at : at + stop - start] != self[start:stop]:
                return None
            at += stop - start
        return gone

    @classmethod
    def following(cls, previous: IndexedPolicy, rules: list[Any]) -> IndexedPolicy:
        """``rules`` indexed; when they are ``previous`` less some of its rules, by taking those
        out of ``previous``'s index, which then retires (stale, with an index of its own)."""
        gone = None if previous.stale else previous._gone_from(rules)
        if gone is None:
            return cls(rules)
        for position in gone:
            previous._count_out(previous._slots[position], previous[position])
        indexed = cls.__new__(cls)
        list.__init__(indexed, rules)
        indexed._slots = array("i")
        for start, stop in _stretches(gone, len(previous)):
            indexed._slots += previous._slots[start:stop]
        indexed._recorded, indexed.held = previous._recorded, previous.held
        indexed.odd, indexed.stale = previous.odd, previous.stale
        # The old list may still be held by a caller: it keeps its rules, not the index.
        previous._recorded, previous.held, previous.stale = [None] * len(previous._recorded), {}, True
        return indexed

    # Copies are plain lists: a load deep-copies the model and must not carry the index along.
    def __copy__(self) -> list[Any]:
        return list(self)

    def __deepcopy__(self, memo: dict[int, Any]) -> list[Any]:
        copied: list[Any] = []
        memo[id(self)] = copied
        copied.extend(copy.deepcopy(rule, memo) for rule in self)
        return copied

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        return list, (list(self),)


def _stretches(gone: list[int], length: int) -> Iterator[tuple[int, int]]:
    """The stretches (start, stop) of positions below ``length`` between those in ``gone``."""
    start = 0
    for position in gone:
        if position > start:
            yield start, position
        start = position + 1
    if start < length:
        yield start, length


# The index each "p" assertion had last: a filtered removal replaces the list, not the assertion.
_indexed: weakref.WeakKeyDictionary[Any, IndexedPolicy] = weakref.WeakKeyDictionary()


def _index_anew(assertion: Any, rules: list[Any]) -> IndexedPolicy:
    previous = _indexed.get(assertion)
    indexed = IndexedPolicy(rules) if previous is None else IndexedPolicy.following(previous, rules)
    _indexed[assertion] = indexed
    return indexed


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


def _rules(enforcer: Any) -> tuple[IndexedPolicy, Any] | None:
    """The indexed "p" rules and the role manager of ``g``, or None when casbin must answer."""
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
        rules = policy_ast.policy = _index_anew(policy_ast, rules)
    if rules.stale:
        rules.recount()
    if rules.odd or not rules:
        return None  # casbin raises on odd rules; an empty policy it matches against blanks
    return rules, rm


def prepare(enforcer: Any) -> None:
    """Indexes the enforcer's policy now, so that no question pays for it (a load puts a plain
    list in place)."""
    _rules(enforcer)


def allows(enforcer: Any, sub: Any, obj: Any, act: Any) -> bool | None:
    """What ``enforcer.enforce(sub, obj, act)`` answers, or None when casbin must answer."""
    for _ in range(2):  # a rule edited in place, met on the way, costs one more walk
        found = _rules(enforcer)
        if found is None:
            return None
        answer = _walk(*found, sub, obj, act)
        if answer is not None:
            return answer
    return None


def _walk(rules: IndexedPolicy, rm: Any, sub: Any, obj: Any, act: Any) -> bool | None:
    """Whether a subject linked to ``sub`` holds (subject, obj, act); None when the rule found
    was edited in place since it went in (the index is stale then)."""
    held = rules.held
    try:
        # g(sub, s) holds for the subjects up to max_hierarchy_level - 1 links away, sub included.
        levels = rm.max_hierarchy_level
        if levels <= 0:
            return False
        if held.get((sub, obj, act)):
            return rules.confirmed((sub, obj, act)) or None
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
                    if held.get((linked.name, obj, act)):
                        return rules.confirmed((linked.name, obj, act)) or None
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
