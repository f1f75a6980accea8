"""The report route: the "viewer" role and "read" on "reports"."""

from typing import Any

from fastapi import Depends

from errors import error_responses
from tavrelin_auth import GuardedApi
from tavrelin_auth.services.auth_service import AuthService

reports = GuardedApi(
    default_role="viewer",
    auth_role="viewer",
    auth_obj="reports",
    prefix="/reports",
    tags=["reports"],
    responses=error_responses(403),
)


@reports.get("/me", auth_act="read", summary="Who am I")
async def me(user: Any = Depends(AuthService.get_current_user)) -> dict[str, str]:
    return {"username": user.username, "name": user.name}
