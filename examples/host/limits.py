"""The host's bounds on what a request may carry.

Two are settings of config/app.toml, checked at start-up (host_settings.py) and read at each
request with their defaults when unset:

    [limits]
    max_body_size = 1048576   # bytes of a request body; larger bodies are answered with 413
    max_choice_keys = 50      # enumeration fields one look-up may ask for; more are answered with 422

Row ids in paths are bounded by the id columns (32-bit integers on PostgreSQL), and texts by
their maximum length and to characters that every database stores (PostgreSQL refuses NUL), so
that what no row can hold is refused (422) before it reaches the database.
"""

from __future__ import annotations

from typing import Annotated

from fastapi import Path
from pydantic import StringConstraints
from starlette.exceptions import HTTPException
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from errors import error_response
from host_settings import Limits
from tavrelin_core import AppConfig

DEFAULTS = Limits()

RowId = Annotated[int, Path(ge=1, le=2**31 - 1)]


def text_bound(max_length: int) -> StringConstraints:
    """For ``Annotated[str, text_bound(n)]``: at most ``n`` characters, none of them NUL."""
    return StringConstraints(max_length=max_length, pattern=r"^[^\x00]*$")


def limit(name: str) -> int:
    return int(getattr(getattr(AppConfig, "limits", None), name, getattr(DEFAULTS, name)))


class BodyTooLarge(HTTPException):
    def __init__(self, most: int) -> None:
        super().__init__(413, "请求体过大")
        self.errors = {"max_body_size": most}


class BodySizeLimit:
    """ASGI middleware: refuses (413) a request whose body is larger than ``max_body_size``, by
    its declared length before anything runs, else while the application reads it."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        most = limit("max_body_size")
        declared = dict(scope["headers"]).get(b"content-length", b"")
        if declared.isdigit() and int(declared) > most:
            refusal = BodyTooLarge(most)
            await error_response(413, refusal.detail, refusal.errors)(scope, receive, send)
            return

        received = 0

        async def counted_receive() -> Message:
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > most:
                    raise BodyTooLarge(most)  # an HTTP error: the error handlers answer it
            return message

        await self.app(scope, counted_receive, send)
