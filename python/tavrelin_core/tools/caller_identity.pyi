from contextvars import ContextVar as ContextVar

from fastapi import HTTPException as HTTPException

from tavrelin_core.config.app_config import AppConfig as AppConfig

class CallerIdentity:
    username: str | None
    tenant_id: int | None
    tenant_enabled: bool | None
    def __init__(
        self, username: str | None = None, tenant_id: int | None = None, tenant_enabled: bool | None = None
    ) -> None: ...

caller_identity: ContextVar[CallerIdentity]

def get_caller_identity() -> CallerIdentity: ...
def set_caller_identity(user_info: CallerIdentity) -> None: ...
