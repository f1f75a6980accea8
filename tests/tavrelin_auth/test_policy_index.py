"""The permission service's index against casbin's own answers.

The differential test stores a random policy of a few thousand rules (roles inheriting roles,
cycles, a chain longer than casbin's hierarchy limit, duplicate rows), loads it, then changes it
in every way the enforcer sees a change, and after each step asks the index and casbin the same
questions, allowed and refused.
"""

from __future__ import annotations

import asyncio
import copy
import itertools
import logging as std_logging
import random
from collections import Counter
from collections.abc import Callable
from pathlib import Path
from typing import Any

import casbin  # type: ignore[import-untyped]
import pytest
from sqlalchemy import delete, insert

from support.auth_db import HOST_CONFIG, seed
from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_rule import AuthRule
from tavrelin_auth.services import policy_index
from tavrelin_auth.services.auth_service import PermissionService
from tavrelin_core.engine.database_engine import DatabaseEngine
from tavrelin_core.exception.fault_types import PermError

MODEL = str(HOST_CONFIG / "casbin" / "model.conf")
USERS = [f"user{i}" for i in range(60)]
ROLES = [f"role{i}" for i in range(40)]
OBJECTS = [f"obj{i}" for i in range(30)]
ACTIONS = ["read", "write", "list", "delete", "export"]
# climber -> rank0 -> ... -> rank12: g() reaches rank8 (9 links), the role look-up all of them.
RANKS = [f"rank{i}" for i in range(13)]

Rule = tuple[Any, ...]
Enforcer = Any  # casbin.AsyncEnforcer, which ships no types


def random_policy(rng: random.Random, size: int) -> list[Rule]:
    grouping: list[Rule] = [("g", user, role) for user in USERS for role in rng.sample(ROLES, rng.randint(0, 3))]
    grouping += [
        ("g", role, parent) for role in ROLES for parent in rng.sample(ROLES, rng.randint(0, 2)) if parent != role
    ]
    grouping += [("g", "climber", RANKS[0])] + [("g", low, high) for low, high in itertools.pairwise(RANKS)]
    rules: list[Rule] = [("p", rank, "summit", f"step{i}") for i, rank in enumerate(RANKS)]
    subjects = ROLES * 4 + USERS
    while len(grouping) + len(rules) < size:
        rules.append(("p", rng.choice(subjects), rng.choice(OBJECTS), rng.choice(ACTIONS)))
    rules += rng.sample(rules, 5)  # duplicate rows: a load keeps them
    return grouping + rules


def requests(rng: random.Random, enforcer: Enforcer, count: int) -> list[Rule]:
    """Half about rules that exist (often allowed), half anything (mostly refused)."""
    policy = enforcer.get_policy()
    subjects = USERS + ROLES + ["climber", "nobody"]
    asked: list[Rule] = []
    for _ in range(count):
        if policy and rng.random() < 0.5:
            _, obj, act = rng.choice(policy)
        else:
            obj, act = rng.choice(OBJECTS), rng.choice(ACTIONS)
        asked.append((rng.choice(subjects), obj, act))
    return asked


async def assert_same_answers(
    enforcer: Enforcer, asked: list[Rule], role_questions: list[tuple[str, str]]
) -> list[bool]:
    answers: list[bool] = []
    for request in asked:
        mine = policy_index.allows(enforcer, *request)
        assert mine is not None, "the index declined to answer"
        assert mine == enforcer.enforce(*request), request
        answers.append(mine)
    for name, role in role_questions:
        mine = policy_index.holds_role(enforcer, name, role)
        assert mine == (role in await enforcer.get_implicit_roles_for_user(name)), (name, role)
    listed = list(enforcer.get_policy())  # a plain list: its `in` compares every rule
    for rule in asked + [tuple(listed[0]), tuple(listed[len(listed) // 2]), tuple(listed[-1])]:
        assert enforcer.has_policy(*rule) == (list(rule) in listed), rule
    return answers


async def store(rows: list[Rule], *, remove: list[Rule] | tuple[()] = ()) -> None:
    """Writes the policy table directly, as another process would."""
    table = AuthRule.__table__  # type: ignore[attr-defined]  # SQLModel leaves it out of its types
    async with DatabaseEngine().get_async_engine("Auth").begin() as connection:
        if rows:
            values = [dict(zip(("ptype", "v0", "v1", "v2"), row + (None,) * (4 - len(row)))) for row in rows]
            await connection.execute(insert(table), values)
        for row in remove:
            await connection.execute(
                delete(table).where(
                    table.c.ptype == row[0], table.c.v0 == row[1], table.c.v1 == row[2], table.c.v2 == row[3]
                )
            )


def test_answers_match_casbin_over_random_policies(auth_db: str) -> None:
    rng = random.Random(20261216)
    role_questions = [
        (name, role) for name in USERS[:20] + ROLES[:10] + ["climber", "nobody"] for role in ROLES[::3] + RANKS[::4]
    ]
    role_questions += [(role, role) for role in ROLES]  # held only through a cycle

    async def scenario() -> None:
        await seed()
        keeper = PermissionEngine()
        enforcer = keeper.get_async_enforcer()
        await store(random_policy(rng, 2000))
        await enforcer.load_policy()
        climbing = [("climber", "summit", f"step{i}") for i in range(len(RANKS))]
        answers = await assert_same_answers(enforcer, climbing + requests(rng, enforcer, 60), role_questions)
        assert 20 < sum(answers) < len(answers) - 20, "both allowed and refused requests are asked"

        async def check(*about: Rule) -> None:
            asked = list(about) + requests(rng, enforcer, 4)
            asked += [(user, obj, act) for _, obj, act in about for user in rng.sample(USERS, 3)]
            await assert_same_answers(enforcer, asked, rng.sample(role_questions, 40))

        granted = ("role1", "obj-new", "read")
        await enforcer.add_policy(*granted)
        await check(granted)
        copies = Counter(map(tuple, enforcer.get_policy()))
        twice = next(rule for rule, count in copies.items() if count > 1)
        await enforcer.remove_policy(*twice)  # one of the two copies goes
        await check(twice)
        once = next(rule for rule, count in copies.items() if count == 1)
        await enforcer.remove_policy(*once)
        await check(once)
        await enforcer.update_policy(list(granted), ["role2", "obj-new", "write"])
        await check(granted, ("role2", "obj-new", "write"))
        await enforcer.add_role_for_user("user1", "role3")
        await enforcer.delete_role_for_user("climber", RANKS[0])
        await enforcer.add_role_for_user("role3", "role1")
        await check(("user1", "obj-new", "read"), ("climber", "summit", "step0"))
        await enforcer.remove_filtered_policy(1, OBJECTS[0])
        await check(("role1", OBJECTS[0], "read"))

        # Duplicate checks: a held rule is not added again, nor a batch that holds one.
        held = tuple(enforcer.get_policy()[7])
        assert not await enforcer.add_policy(*held)
        assert not await enforcer.add_policies([["role4", "obj-batch", "read"], list(held)])
        batch = [["role4", "obj-batch", act] for act in ACTIONS]
        assert await enforcer.add_policies(batch)
        await check(held, ("role4", "obj-batch", "read"))
        assert await enforcer.remove_policies(batch[:2])
        await check(("role4", "obj-batch", ACTIONS[0]), ("role4", "obj-batch", ACTIONS[2]))

        # Filtered removals: by two fields, of nothing, and one with an add before the next question.
        await enforcer.remove_filtered_policy(1, OBJECTS[1], "read")
        await check(("role2", OBJECTS[1], "read"), ("role2", OBJECTS[1], "write"))
        assert not await enforcer.remove_filtered_policy(0, "nobody")
        await check(("nobody", OBJECTS[2], "read"))
        await enforcer.remove_filtered_policy(0, ROLES[3])
        await enforcer.add_policy(ROLES[3], "obj-after", "read")
        await check((ROLES[3], OBJECTS[2], "read"), (ROLES[3], "obj-after", "read"))

        # A caller edits held rules in place (casbin hands out its live lists): one it then takes
        # out of the live list, one whose old value it then asks casbin to remove.
        taken = enforcer.get_policy()[11]
        was = tuple(taken)
        taken[2] = "edited"
        enforcer.get_policy().remove(taken)
        await check(was, tuple(taken))
        renamed = enforcer.get_policy()[12]
        was = tuple(renamed)
        renamed[0] = "role-renamed"
        await enforcer.remove_policy(*was)
        await check(was, tuple(renamed))

        # Another process changes the stored table; this one reloads it.
        added = [("p", "role5", "obj-elsewhere", "read"), ("g", "user7", "role5")]
        gone = [tuple(rule) for rule in enforcer.get_policy()[:50]]
        await store(added, remove=[("p", *rule) for rule in gone])
        await enforcer.load_policy()
        await check(("user7", "obj-elsewhere", "read"), *gone[:5])

        # check_table empties the policy (casbin keeps its role links until the next load).
        before = [tuple(rule) for rule in enforcer.get_policy()[:5]]
        await keeper.check_table()
        await enforcer.add_policy("role9", "obj1", "read")
        await check(("role9", "obj1", "read"), ("user9", "obj1", "read"), *before)

    asyncio.run(scenario())


@pytest.fixture
def enforcer() -> Enforcer:
    """An enforcer of the shipped model without a store: alice -> admin -> staff."""
    enforcer = casbin.AsyncEnforcer(MODEL)
    for rule in [["staff", "items", "read"], ["admin", "items", "write"], ["bob", "notes", "read"]]:
        enforcer.model.add_policy("p", "p", rule)
    for link in [["alice", "admin"], ["admin", "staff"]]:
        enforcer.model.add_policy("g", "g", link)
    enforcer.build_role_links()
    return enforcer


QUESTIONS = [
    ("alice", "items", "read"),
    ("alice", "items", "write"),
    ("alice", "items", "delete"),
    ("bob", "notes", "read"),
    ("bob", "items", "read"),
    ("staff", "items", "read"),
    ("", "", ""),
]


def test_the_service_answers_without_scanning_the_policy(enforcer: Enforcer, monkeypatch: pytest.MonkeyPatch) -> None:
    def scanning(*request: object) -> None:
        raise AssertionError("casbin evaluated the matcher over the policy")

    monkeypatch.setattr(enforcer, "enforce_ex", scanning)
    monkeypatch.setattr(enforcer, "get_implicit_roles_for_user", scanning)
    service = PermissionService(enforcer)

    async def ask() -> None:
        assert await service.has_role("alice", "staff") is True
        with pytest.raises(PermError, match="^无权访问: 必须拥有 admin 角色$"):
            await service.has_role("bob", "admin")

    asyncio.run(ask())
    assert service.has_permission("alice", "items", "read") is True
    with pytest.raises(PermError, match="^无权访问: 没有 items 的 delete 权限$"):
        service.has_permission("alice", "items", "delete")


def matcher_with_key_match(enforcer: Enforcer) -> None:
    text = Path(MODEL).read_text().replace("r.obj == p.obj", "keyMatch(r.obj, p.obj)")
    model = casbin.AsyncEnforcer.new_model(text=text)
    model.model["p"]["p"].policy = enforcer.get_policy() + [["staff", "items/*", "read"]]
    model.model["g"]["g"].policy = enforcer.get_grouping_policy()
    enforcer.set_model(model)
    enforcer.init_rm_map()
    enforcer.build_role_links()


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda e: e.enable_enforce(False), id="switched-off"),
        pytest.param(lambda e: e.model.model["p"]["p"].policy.append(["x", "y", "z", "w"]), id="rule-of-four"),
        pytest.param(lambda e: e.clear_policy(), id="empty-policy"),
        pytest.param(lambda e: e.add_named_matching_func("g", lambda name, pattern: pattern == "*"), id="role-pattern"),
        pytest.param(matcher_with_key_match, id="other-matcher"),
    ],
)
def test_what_the_index_cannot_answer_casbin_does(enforcer: Enforcer, change: Callable[[Enforcer], object]) -> None:
    change(enforcer)
    for request in QUESTIONS + [("alice", "items/7", "read"), (["unhashable"], "items", "read")]:
        assert policy_index.allows(enforcer, *request) is None
        try:
            expected = enforcer.enforce(*request)
        except (
            RuntimeError,
            TypeError,
        ) as error:  # an odd rule, an unhashable subject: the same error reaches the caller
            with pytest.raises(type(error)):
                PermissionService(enforcer).has_permission(*request)
            continue
        try:
            answer = PermissionService(enforcer).has_permission(*request)
        except PermError:
            answer = False
        assert answer == expected, request


def test_unhashable_values_are_left_to_casbin(enforcer: Enforcer) -> None:
    assert policy_index.allows(enforcer, "alice", ["items"], "read") is None
    assert policy_index.holds_role(enforcer, ["alice"], "staff") is None


@pytest.mark.parametrize("order", [("read", "write"), ("write", "read")])
@pytest.mark.parametrize(
    "rules",
    [
        pytest.param([["alice", "docs", "read"]], id="edited-then-removed"),
        pytest.param(
            [["alice", "docs", "read"], ["alice", "docs", "write"]], id="edited-into-another-then-one-removed"
        ),
    ],
)
def test_a_rule_edited_in_place_and_then_removed_is_seen(
    enforcer: Enforcer, rules: list[list[str]], order: tuple[str, str]
) -> None:
    """casbin hands out its live rule lists; a caller edits one, then removes a rule of its new value.
    The index never allows what casbin refuses, and once it has met the edited rule it answers as
    casbin does."""
    for rule in rules:
        asyncio.run(enforcer.add_policy(*rule))
    assert policy_index.allows(enforcer, "alice", "docs", "read") is True  # the index is in use
    edited = next(rule for rule in enforcer.get_policy() if rule == ["alice", "docs", "read"])
    edited[2] = "write"
    asyncio.run(enforcer.remove_policy("alice", "docs", "write"))
    for act in order:
        answer = policy_index.allows(enforcer, "alice", "docs", act)
        assert answer is not None and not (answer and not enforcer.enforce("alice", "docs", act)), act
    for act in order:
        assert policy_index.allows(enforcer, "alice", "docs", act) == enforcer.enforce("alice", "docs", act), act


class Compared(list[str]):
    """A rule that counts how often it is compared with another."""

    comparisons = 0

    def __eq__(self, other: object) -> bool:
        Compared.comparisons += 1
        return list.__eq__(self, other)

    __hash__ = None


def test_casbin_changes_neither_scan_the_rules_nor_index_them_anew(
    enforcer: Enforcer, monkeypatch: pytest.MonkeyPatch
) -> None:
    """Duplicate checks, removals and updates find their rules in the index; a filtered removal
    is taken out of it. None compares more than the rule it is about, none indexes anew."""
    assertion = enforcer.model.model["p"]["p"]
    assertion.policy = [Compared([f"role{i % 50}", f"obj{i // 50}", "read"]) for i in range(3000)] + assertion.policy
    policy_index.prepare(enforcer)

    def anew(policy: policy_index.IndexedPolicy) -> None:
        raise AssertionError("indexed anew")

    monkeypatch.setattr(policy_index.IndexedPolicy, "recount", anew)
    Compared.comparisons = 0

    async def change() -> None:
        assert await enforcer.add_policy("role1", "obj-new", "read")
        assert not await enforcer.add_policy("role1", "obj0", "read")
        assert await enforcer.add_policies([["role2", "obj-batch", str(i)] for i in range(100)])
        assert await enforcer.remove_policy("role7", "obj30", "read")
        assert await enforcer.update_policy(["role8", "obj40", "read"], ["role8", "obj40", "write"])
        assert await enforcer.remove_policies([["role9", "obj50", "read"], ["role2", "obj-batch", "5"]])
        assert await enforcer.remove_filtered_policy(1, "obj20")

    asyncio.run(change())
    asked = [
        ("role1", "obj-new", "read"),
        ("role1", "obj0", "read"),
        ("role2", "obj-batch", "7"),
        ("role2", "obj-batch", "5"),
        ("role7", "obj30", "read"),
        ("role8", "obj40", "read"),
        ("role8", "obj40", "write"),
        ("role9", "obj50", "read"),
        ("role3", "obj20", "read"),
        ("role3", "obj21", "read"),
        ("alice", "items", "write"),
    ]
    for request in asked:
        assert policy_index.allows(enforcer, *request) == enforcer.enforce(*request), request
    assert Compared.comparisons < 10


@pytest.mark.parametrize("version", ["2.9.0", "3.0.1", None])
def test_a_casbin_the_index_does_not_know_answers_alone(
    enforcer: Enforcer, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture, version: str | None
) -> None:
    """The index follows how casbin 2.8 changes its rule lists; under another casbin it stays out."""
    monkeypatch.setattr(policy_index, "_installed_casbin", lambda: version)
    policy_index.casbin_followed.cache_clear()
    caplog.set_level(std_logging.WARNING, logger="tavrelin")
    try:
        for request in QUESTIONS:
            assert policy_index.allows(enforcer, *request) is None
        assert policy_index.holds_role(enforcer, "alice", "staff") is None
        assert type(enforcer.get_policy()) is list  # casbin's own list, untouched
        service = PermissionService(enforcer)
        assert service.has_permission("alice", "items", "write") is True
        with pytest.raises(PermError):
            service.has_permission("bob", "items", "read")
    finally:
        policy_index.casbin_followed.cache_clear()
    warnings = [record.getMessage() for record in caplog.records if record.name == "tavrelin"]
    assert len(warnings) == 1 and (version or "unknown") in warnings[0] and "2.8" in warnings[0], warnings


def assert_indexed_as_listed(policy: policy_index.IndexedPolicy) -> None:
    """What the index says of each rule value is what a scan of the list says."""
    plain = list(policy)
    keys = [policy_index._key(rule) for rule in plain]
    assert not policy.stale
    assert policy.odd == keys.count(None)
    assert {key: len(slots) for key, slots in policy.held.items()} == Counter(key for key in keys if key is not None)
    for rule in plain + [["a", "b", "c"], ["x", "y", "z"], ["absent", "rule", "value"]]:
        if policy_index._key(rule) is not None:
            assert policy._find(rule) == (plain.index(rule) if rule in plain else -1), rule


LIST_CHANGES: list[Callable[[policy_index.IndexedPolicy], object]] = [
    lambda p: p.append(["a", "b", "c"]),
    lambda p: p.insert(0, ["a", "b", "c"]),
    lambda p: p.extend([["d", "e", "f"], ["odd"]]),
    lambda p: p.__iadd__([["a", "b", "c"]]),
    lambda p: p.remove(["a", "b", "c"]),
    lambda p: p.pop(),
    lambda p: p.pop(0),
    lambda p: p.__setitem__(0, ["x", "y", "z"]),
    lambda p: p.__setitem__(-1, ["a", "b", "c"]),
    lambda p: p.__setitem__(0, ["d", "e", "f"]),
    lambda p: p.insert(len(p), ["g", "h", "i"]),
    lambda p: p.insert(-100, ["g", "h", "i"]),
    lambda p: p.remove(["d", "e", "f"]),
    lambda p: p.pop(-2),
    lambda p: p.__setitem__(slice(0, 2), [["q", "r", "s"], ["one", "two"], [["un"], "hash", "able"]]),
    lambda p: p.__delitem__(slice(None, None, 2)),
    lambda p: p.__delitem__(-1),
    lambda p: p.__imul__(3),
    lambda p: p.sort(),
    lambda p: p.reverse(),
    lambda p: p.clear(),
]


def test_the_indexed_list_follows_every_list_change() -> None:
    rules = [["a", "b", "c"], ["a", "b", "c"], ["d", "e", "f"], ["odd", "rule", "of", "four"], ["g", "h", "i"]]
    running = policy_index.IndexedPolicy(copy.deepcopy(rules))
    for change in LIST_CHANGES:
        policy = policy_index.IndexedPolicy(copy.deepcopy(rules))
        change(policy)
        assert_indexed_as_listed(policy)
        while policy:  # each rule goes out with what it came in with
            policy.pop(len(policy) // 2)
        assert (policy.held, policy.odd, policy.stale) == ({}, 0, False), change
        change(running)
        assert_indexed_as_listed(running)
    policy = policy_index.IndexedPolicy(rules)
    assert copy.deepcopy(policy) == rules and type(copy.deepcopy(policy)) is list and type(copy.copy(policy)) is list
