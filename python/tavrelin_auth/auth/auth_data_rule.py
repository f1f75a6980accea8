"""``AuthDataRule``: which role, object and action one check of one route asks about."""

from __future__ import annotations

import re

from starlette.convertors import CONVERTOR_TYPES

# "{name}" or "{name:convertor}" in the framework's own grammar, so that what it takes as literal
# text ("{public-page}") is literal here too.
from starlette.routing import PARAM_REGEX


def _segment(convertor: str | None) -> str:
    """What a parameter of this type (":int", or none) matches: the framework's own pattern for it."""
    convertor = convertor[1:] if convertor else None
    if convertor == "path":
        return ".+"
    known = CONVERTOR_TYPES.get(convertor) if convertor not in (None, "str") else None
    return f"(?:{known.regex})" if known else "[^/]+"


class AuthDataRule:
    """One check of a route: the request method and path pattern it applies to, and the
    role, policy object and action that the permission service is asked about."""

    def __init__(
        self,
        *,
        method: str,
        pattern: re.Pattern[str],
        data_role: str | None,
        data_act: str | None,
        data_obj: str | None,
    ) -> None:
        self.method = method
        self.pattern = pattern
        self.data_role = data_role
        self.data_act = data_act
        self.data_obj = data_obj

    def __repr__(self) -> str:
        return (
            f"AuthDataRule(method={self.method!r}, pattern={self.pattern.pattern!r}, "
            f"data_role={self.data_role!r}, data_obj={self.data_obj!r}, data_act={self.data_act!r})"
        )

    @staticmethod
    def convert_path_to_regex(path: str) -> re.Pattern[str]:
        """The pattern of a route path, searched in full request paths.

        A parameter stands for what its type admits, as the web framework matches it: one
        path segment, digits for "{id:int}", and so on ("{name:path}" for the rest of the
        path), so that two routes that differ only in a parameter's type keep their own
        patterns; everything else is literal, braces around a name that is no parameter
        name ("{public-page}") included. The pattern is anchored at the end only: the
        router may be mounted below further prefixes, but "/items/{id}" must not cover
        "/items/1/secret" or "/items-admin".
        """
        parts = []
        position = 0
        for match in PARAM_REGEX.finditer(path):
            parts.append(re.escape(path[position : match.start()]))
            parts.append(_segment(match.group(2)))
            position = match.end()
        parts.append(re.escape(path[position:]))
        return re.compile("".join(parts) + r"\Z")
