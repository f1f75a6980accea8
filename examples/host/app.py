"""Example host application, wired the way a deployment is.

Start-up, in this order:
1. ``load_router(app)``, when this module is imported: the GuardedApi routers of the enabled
   packages of config/app.toml ([[routers]]) are mounted under their prefixes; importing the
   feature packages registers their routes and collects their default permission rules.
2. ``await load_meta_config()``, at the start of the lifespan: the settings of the packages with
   ``check_database`` are checked against their databases (what is missing is logged).
3. The enforcer (``PermissionEngine``), ``await check_table()``, the demo tables, the policy
   seeded from ``GuardedApi.permission_rules`` and the demo users (demo_seed.py).

It also owns what the library leaves to its host: turning the typed errors into JSON responses
and binding the caller's identity for each request. The identity comes only from a login: the
user of the request's bearer token, with that user's tenant.

The demo users log in with "Authorization: Bearer <token>", as configured under [[demo.users]]:
"admin-demo-token" (role admin, tenant 1), "viewer-demo-token" (role viewer, tenant 1) and
"guest-demo-token" (role viewer, tenant 2). The feature routes (package demo_shop:
/api/shop/items, /api/reports/me) check the token's role; the OpenAPI page (/docs) shows each
route's role. /whoami and the tenant-aware notes (notes.py: /notes, served through RecordCrud)
read the bound identity. The enumeration look-ups are served under /choices (choices.py).

Run it with ``make serve`` (uvicorn on 127.0.0.1:8000, log set-up in config/logging.json).
"""

from __future__ import annotations

import sys
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from enum import Enum
from pathlib import Path

from fastapi import Depends, FastAPI, Request
from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse
from fastapi.security import HTTPAuthorizationCredentials, HTTPBearer

from tavrelin_app.meta import load_meta_config
from tavrelin_app.router import load_router
from tavrelin_auth.services.auth_service import AuthService
from tavrelin_core import DatabaseEngine
from tavrelin_core.exception.fault_types import (
    AuthError,
    DataNotFoundException,
    PermError,
    ServiceError,
    TavrelinException,
    ValidError,
)
from tavrelin_core.tools.caller_identity import CallerIdentity, get_caller_identity, set_caller_identity

# The host's own modules and its feature packages sit beside this file, however the app is loaded.
HOST_DIR = str(Path(__file__).resolve().parent)
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)
import demo_seed  # noqa: E402
from choices import router as choices_router  # noqa: E402
from notes import router as notes_router  # noqa: E402


# A missing token is not refused here: routes that need a login refuse it themselves.
_bearer = HTTPBearer(auto_error=False)


async def bind_caller_identity(credentials: HTTPAuthorizationCredentials | None = Depends(_bearer)) -> None:
    # An async dependency runs in the request's own context, so the binding is seen by the
    # handler and by nothing outside this request. An unknown token is refused (401).
    if credentials is not None:
        user = await AuthService.get_current_user(credentials)
        set_caller_identity(CallerIdentity(user.username, user.tenant_id))


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    await load_meta_config()
    await demo_seed.start_up()
    yield
    await DatabaseEngine.dispose_all()


app = FastAPI(title="Tavrelin example host", dependencies=[Depends(bind_caller_identity)], lifespan=lifespan)
load_router(app)


@app.exception_handler(TavrelinException)
async def tavrelin_exception_handler(request: Request, exc: TavrelinException) -> JSONResponse:
    return JSONResponse(
        status_code=exc.code,
        content=jsonable_encoder({"code": exc.code, "message": exc.message, "errors": exc.errors}),
    )


class ErrorKind(str, Enum):
    valid = "valid"
    auth = "auth"
    perm = "perm"
    service = "service"
    notfound = "notfound"


@app.get("/errors/{kind}")
async def raise_error(kind: ErrorKind) -> None:
    """Raise one typed error of each kind, to show how the host renders it."""
    if kind is ErrorKind.valid:
        raise ValidError(fields=["name", "age"], errors=["名称必填", "年龄须为整数"])
    if kind is ErrorKind.auth:
        raise AuthError("")
    if kind is ErrorKind.perm:
        raise PermError("无权访问该资源")
    if kind is ErrorKind.service:
        raise ServiceError(message="服务暂不可用")
    raise DataNotFoundException(model_class="Item", primary_id=1, primary_field="id")


@app.get("/whoami")
async def whoami() -> dict[str, object]:
    identity = get_caller_identity()
    return {
        "username": identity.username,
        "tenant_id": identity.tenant_id,
        "tenant_enabled": identity.tenant_enabled,
    }


app.include_router(choices_router)
app.include_router(notes_router)
