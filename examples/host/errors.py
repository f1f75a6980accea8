"""One shape for every error the host answers: {"code", "message", "errors"}.

The library's typed errors carry that shape; the web framework's own errors (a refused
identity, an unknown route, a request that fails validation) and a database error that escapes
a request are given it here: 503 with Retry-After while the database is locked or busy, so that
the client tries again, else 500 (the error itself goes to the log, never to the client). The shape is
declared in the OpenAPI document under the name ``ErrorBody``, on the routes that can answer it,
so that a client generated from /openapi.json knows every answer.
"""

from __future__ import annotations

import sqlite3
from typing import Any

from fastapi import FastAPI, Request
from fastapi.encoders import jsonable_encoder
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from pydantic import BaseModel
from sqlalchemy.exc import DBAPIError, SQLAlchemyError
from starlette.exceptions import HTTPException

from tavrelin_core.exception.fault_types import TavrelinException, ValidError
from tavrelin_core.logger.logging_ import logging


class ErrorBody(BaseModel):
    code: int
    message: str
    errors: Any = None


def error_response(code: int, message: str, errors: Any = None) -> JSONResponse:
    content = jsonable_encoder(ErrorBody(code=code, message=message, errors=errors))
    return JSONResponse(status_code=code, content=content)


def error_responses(*codes: int) -> dict[int | str, dict[str, Any]]:
    """The ``responses`` entry that declares these status codes with the error shape."""
    return {code: {"model": ErrorBody} for code in codes}


# What reading a request body may answer besides 422: 400 for bytes that are no text, 413 for a
# body past the size limit (limits.py).
BODY_ERRORS = error_responses(400, 413)


# Each handler takes the Exception that the framework's handler signature names, and is
# registered only for its own class.
async def typed_error(request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, TavrelinException)
    return error_response(exc.code, exc.message, exc.errors)


async def framework_error(request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, HTTPException)
    response = error_response(exc.status_code, str(exc.detail), getattr(exc, "errors", None))
    response.headers.update(exc.headers or {})
    return response


async def validation_error(request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, RequestValidationError)
    problems = exc.errors()
    fields = [".".join(str(part) for part in problem["loc"]) for problem in problems]
    return await typed_error(request, ValidError(fields=fields, errors=[problem["msg"] for problem in problems]))


# SQLite's primary result codes for a lock another connection holds (SQLITE_BUSY: "database is
# locked") and for one of this connection's own (SQLITE_LOCKED: "database table is locked").
SQLITE_BUSY, SQLITE_LOCKED = 5, 6


def database_is_busy(exc: SQLAlchemyError) -> bool:
    orig = exc.orig if isinstance(exc, DBAPIError) else None
    # Set on the errors that SQLite itself reports; the low byte is the primary code of an
    # extended one (SQLITE_BUSY_SNAPSHOT and the like).
    code = getattr(orig, "sqlite_errorcode", None) if isinstance(orig, sqlite3.Error) else None
    return code is not None and code & 0xFF in (SQLITE_BUSY, SQLITE_LOCKED)


async def database_error(request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, SQLAlchemyError)
    logging.logger.error(f"{request.method} {request.url.path}: database error", exc_info=exc)
    if database_is_busy(exc):
        response = error_response(503, "数据库繁忙，请稍后重试")
        response.headers["Retry-After"] = "1"
        return response
    return error_response(500, "数据库错误")


def install_error_handlers(app: FastAPI) -> None:
    app.add_exception_handler(TavrelinException, typed_error)
    app.add_exception_handler(HTTPException, framework_error)
    app.add_exception_handler(RequestValidationError, validation_error)
    app.add_exception_handler(SQLAlchemyError, database_error)
