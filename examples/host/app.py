"""Example host application, wired the way a deployment is.

Start-up, in this order (after ``check_host_settings()``, host_settings.py, has checked the
host's own sections of config/app.toml):
1. ``load_router(app)``, when this module is imported: the GuardedApi routers of the enabled
   packages of config/app.toml ([[routers]]) are mounted under their prefixes; importing the
   feature packages registers their routes and collects their default permission rules.
2. ``await load_meta_config()``, at the start of the lifespan: the settings of the packages with
   ``check_database`` are checked against their databases (what is missing is logged).
3. The enforcer (``PermissionEngine``), then, under a lock that the workers of one deployment
   take in turn, ``await check_table()``, the demo tables, the policy seeded from
   ``GuardedApi.permission_rules`` and the demo users (demo_seed.py).

It also owns what the library leaves to its host: giving every error one JSON shape
(errors.py), binding the caller's identity for each request and for that request only
(identity.py: the user of the request's bearer token, with that user's tenant) and bounding the
input (limits.py: body size, look-up keys, row ids).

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

from fastapi import FastAPI

from tavrelin_app.meta import load_meta_config
from tavrelin_app.router import load_router
from tavrelin_core import DatabaseEngine
from tavrelin_core.exception.fault_types import (
    AuthError,
    DataNotFoundException,
    PermError,
    ServiceError,
    ValidError,
)
from tavrelin_core.tools.caller_identity import get_caller_identity

# The host's own modules and its feature packages sit beside this file, however the app is loaded.
HOST_DIR = str(Path(__file__).resolve().parent)
if HOST_DIR not in sys.path:
    sys.path.insert(0, HOST_DIR)
import demo_seed
from choices import router as choices_router
from errors import error_responses, install_error_handlers
from host_settings import check_host_settings
from identity import caller_identity_binding
from limits import BodySizeLimit
from notes import router as notes_router


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    await load_meta_config()
    await demo_seed.start_up()
    yield
    await DatabaseEngine.dispose_all()


# A bad value in the host's own sections ([limits], [[demo.users]]) stops the start here.
check_host_settings()

# Every route may be refused for a token of no user (401), and looks that user up in a database
# that may be busy (503).
app = FastAPI(
    title="Tavrelin example host",
    dependencies=[caller_identity_binding],
    lifespan=lifespan,
    responses=error_responses(401, 503),
)
app.add_middleware(BodySizeLimit)
install_error_handlers(app)
load_router(app)


class ErrorKind(str, Enum):
    valid = "valid"
    auth = "auth"
    perm = "perm"
    service = "service"
    notfound = "notfound"


@app.get("/errors/{kind}", responses=error_responses(403, 404, 422, 500))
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
