"""The archive route: the "admin" role."""

from tavrelin_auth import GuardedApi

archive = GuardedApi(auth_role="admin", prefix="/archive", tags=["archive"])


@archive.get("", summary="Archived items")
async def archived() -> list[str]:
    return []
