"""The access model file of ``PermissionEngine``: what its load refuses, and the sample to start from.

casbin reads a model without complaint when a definition is missing, when the matcher does not
parse, or when the matcher names something that is neither a request or policy token nor a
function; every permission check then fails. The load checks the model that the enforcer itself
read, so the file is read once, and stops with a message that names the file and the fault.

The matcher is parsed the way casbin's evaluator parses it, and its bare names are held to the
tokens of the model and to casbin's own functions. What only a request can settle is left to it:
attributes of request values (``r.sub.Owner``), the rule texts that ``eval(...)`` takes from each
policy, and functions that a host adds to the enforcer after the load (an unknown called name).
"""

from __future__ import annotations

import ast
import errno
import re
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from casbin.core_enforcer import CoreEnforcer  # type: ignore[import-untyped]
from casbin.model import FunctionMap, Model  # type: ignore[import-untyped]

# The project's own model, shipped with the package as a starting point.
SAMPLE = Path(__file__).with_name("model.conf")

# The definitions the enforcer needs, in the order they are checked.
_REQUIRED = (
    ("r", "request_definition", "the request definition, e.g. r = sub, obj, act"),
    ("p", "policy_definition", "the policy definition, e.g. p = sub, obj, act"),
    ("e", "policy_effect", "the policy effect, e.g. e = some(where (p.eft == allow))"),
    ("m", "matchers", "the matcher, e.g. m = r.sub == p.sub"),
)
# casbin makes a role function of each key of [role_definition]: g, g2, g3, ...
_ROLE_FUNCTION = re.compile(r"g\d*")


def check_loaded(path: str, enforcer: object) -> None:
    """Raises ValueError when the casbin model that ``enforcer`` read from ``path`` is broken.
    An enforcer that holds no casbin model is not checked."""
    model = getattr(enforcer, "model", None)
    if isinstance(model, Model):
        _check(path, model)


def explain_failed_load(path: str, config_dir: str, enforcer_class: object, error: BaseException) -> None:
    """Raises an error that names the cause when the construction of an enforcer over ``path``
    failed with ``error`` for a reason that the model file explains; else returns, and the caller
    raises ``error`` itself."""
    if isinstance(error, FileNotFoundError) and error.filename == path:
        raise FileNotFoundError(
            errno.ENOENT,
            f"casbin model file {path} not found: the access model is looked for as casbin/model.conf in the "
            f"configuration directory {config_dir}; a sample to copy there ships with the package: {SAMPLE}",
        ) from error
    if not (isinstance(enforcer_class, type) and issubclass(enforcer_class, CoreEnforcer)):
        return
    # casbin's construction fails on some broken files with a bare error (a TypeError for a
    # missing effect); the file is read again only to name what is wrong.
    model = Model()
    try:
        model.load_model(path)
    except RuntimeError as unreadable:  # casbin's configuration parser
        raise _refused(path, f"cannot be parsed: {unreadable}") from error
    except Exception:  # noqa: BLE001
        return  # nothing to name: the caller raises the construction's own error
    try:
        _check(path, model)
    except ValueError as refused:
        raise refused from error


def _refused(path: str, problem: str) -> ValueError:
    return ValueError(f"casbin model file {path}: {problem}")


def _check(path: str, model: Any) -> None:
    for sec, section, expected in _REQUIRED:
        assertion = (model[sec] or {}).get(sec)
        if assertion is None or not assertion.value:
            raise _refused(path, f"key '{section}.{sec}' is missing (expected {expected})")
    tokens = [token for sec in ("r", "p") for assertion in model[sec].values() for token in assertion.tokens]
    roles = set(model["g"] or ())
    for key, assertion in model["m"].items():
        _check_matcher(path, f"matchers.{key}", assertion.value, tokens, roles)


def _check_matcher(path: str, name: str, text: str, tokens: list[str], roles: set[str]) -> None:
    functions = dict(FunctionMap.load_function_map().get_functions())
    # casbin's own preparation and parse of a matcher; its evaluator adds its functions
    prepare = CoreEnforcer._get_expression
    try:
        tree = prepare(text, functions).ast_parsed_value
    except Exception as error:
        raise _refused(path, f"matcher '{name}' does not parse: {text}") from error
    # names that a comprehension binds within the matcher
    bound = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store)}
    known = set(tokens) | set(functions) | roles | bound
    for bare, called in _names(tree):
        if called:
            if bare not in roles:
                raise _refused(
                    path,
                    f"matcher '{name}' calls '{bare}', but key 'role_definition.{bare}' is missing "
                    f"(expected the role definition, e.g. {bare} = _, _)",
                )
        elif bare not in known:
            raise _refused(
                path,
                f"matcher '{name}' names '{bare}', which is no request or policy token ({', '.join(tokens)}), "
                "role or built-in function",
            )


def _names(node: ast.AST) -> Iterator[tuple[str, bool]]:
    """The bare names that the load can judge, in the order of the text, each with whether it is
    called: names read as values, and role functions called. Other calls give only their
    arguments, and ``eval(...)`` nothing."""
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name):
        if node.func.id == "eval":
            return
        if _ROLE_FUNCTION.fullmatch(node.func.id):
            yield node.func.id, True
        for part in [*node.args, *(keyword.value for keyword in node.keywords)]:
            yield from _names(part)
        return
    if isinstance(node, ast.Name):
        yield node.id, False
        return
    for child in ast.iter_child_nodes(node):
        yield from _names(child)
