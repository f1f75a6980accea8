from collections.abc import AsyncIterator, Callable
from typing import Any, ClassVar, TypeVar

from fastapi import APIRouter as APIRouter
from fastapi import Depends as Depends
from fastapi import Request as Request
from sqlmodel.ext.asyncio.session import AsyncSession as AsyncSession
from tavrelin_core.engine.session_service import (
    AsyncSessionService as AsyncSessionService,
)
from tavrelin_core.exception.fault_types import PermError as PermError
from tavrelin_core.exception.fault_types import ServiceError as ServiceError
from tavrelin_core.meta.registry_profile import (
    MetaRegistryProfile as MetaRegistryProfile,
)

from tavrelin_auth.auth.auth_data_rule import AuthDataRule as AuthDataRule
from tavrelin_auth.services.auth_service import AuthService as AuthService

_Endpoint = TypeVar("_Endpoint", bound=Callable[..., Any])

class GuardedApi(APIRouter):
    """A FastAPI ``APIRouter`` whose routes check the caller's role and permission.

    Routes registered through ``api_route`` or the five verbs (``get``, ``post``, ``put``, ``patch``,
    ``delete``) get the current-user dependency, a role check and a permission check for the role, policy
    object and action in force, each judged by the data rule recorded for that very route. Routes added
    any other way are not guarded, also on a router built with ``auth_role``: ``add_api_route(...)`` and
    websocket routes answer anonymous callers.
    """

    # default role -> policy object -> actions, for every router of the process
    permission_rules: ClassVar[dict[str, dict[str, list[str]]]]
    default_role: str | None
    auth_role: str | None
    auth_obj: str | None
    auth_act: str | None
    db_config: str | None
    data_rules: list[AuthDataRule]
    def __init__(
        self,
        default_role: str | None = None,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        db_config_name: str | None = None,
        mete_config: MetaRegistryProfile | None = None,
        *args: Any,
        **kwargs: Any,
    ) -> None: ...
    def get_async_session(self) -> AsyncIterator[AsyncSession]: ...
    async def _get_current_user(self, user: Any = ...) -> Any: ...
    async def _role_checker(self, request: Request, permission_service: Any = ..., user: Any = ...) -> Any: ...
    async def _permission_checker(self, request: Request, permission_service: Any = ..., user: Any = ...) -> Any: ...
    def api_route(  # type: ignore[override]
        self,
        path: str,
        *,
        auth: bool = True,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        **kwargs: Any,
    ) -> Callable[[_Endpoint], _Endpoint]: ...
    def add_auth_data_rule(self, path: str, **kwargs: Any) -> None: ...
    # every route method takes what api_route takes, its HTTP method fixed
    get = api_route
    post = api_route
    put = api_route
    patch = api_route
    delete = api_route

def get_data_rule_from_request(*, request: Request, data_rules: list[AuthDataRule]) -> AuthDataRule | None: ...
