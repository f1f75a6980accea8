"""One shape for every error the host answers: {"code", "message", "errors"}.

The library's typed errors carry that shape; the web framework's own errors (a refused
identity, an unknown route, a request that fails validation) are given it here. The shape is
declared in the OpenAPI document under the name ``ErrorBody``, on the routes that can answer it,
so that a client generated from /openapi.json knows every answer.
"""

from __future__ import annotations

from typing import Any

from fastapi import FastAPI, Request
from fastapi.encoders import jsonable_encoder
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from pydantic import BaseModel
from starlette.exceptions import HTTPException

from tavrelin_core.exception.fault_types import TavrelinException, ValidError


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


def install_error_handlers(app: FastAPI) -> None:
    app.add_exception_handler(TavrelinException, typed_error)
    app.add_exception_handler(HTTPException, framework_error)
    app.add_exception_handler(RequestValidationError, validation_error)
