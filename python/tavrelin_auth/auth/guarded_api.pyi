from collections.abc import AsyncIterator, Callable, Sequence
from enum import Enum
from typing import Any, ClassVar, Never, TypeVar

from fastapi import APIRouter as APIRouter
from fastapi import Depends as Depends
from fastapi import Request as Request
from fastapi import params
from fastapi.routing import APIRoute
from fastapi.types import IncEx
from sqlmodel.ext.asyncio.session import AsyncSession as AsyncSession
from starlette.responses import Response
from starlette.routing import BaseRoute
from starlette.types import ASGIApp, Lifespan

from tavrelin_auth.auth.auth_data_rule import AuthDataRule as AuthDataRule
from tavrelin_auth.services.auth_service import AuthService as AuthService
from tavrelin_core.engine.session_service import (
    AsyncSessionService as AsyncSessionService,
)
from tavrelin_core.exception.fault_types import PermError as PermError
from tavrelin_core.exception.fault_types import ServiceError as ServiceError
from tavrelin_core.meta.registry_profile import (
    MetaRegistryProfile as MetaRegistryProfile,
)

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
    # Beside its own parameters the constructor takes those of FastAPI's APIRouter, by keyword
    # (positional ones past the six below are refused by the base router).
    def __init__(
        self,
        default_role: str | None = None,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        db_config_name: str | None = None,
        mete_config: MetaRegistryProfile | None = None,
        *args: Never,
        prefix: str = "",
        tags: list[str | Enum] | None = None,
        dependencies: Sequence[params.Depends] | None = None,
        default_response_class: type[Response] = ...,
        responses: dict[int | str, dict[str, Any]] | None = None,
        callbacks: list[BaseRoute] | None = None,
        routes: list[BaseRoute] | None = None,
        redirect_slashes: bool = True,
        default: ASGIApp | None = None,
        dependency_overrides_provider: Any | None = None,
        route_class: type[APIRoute] = ...,
        on_startup: Sequence[Callable[[], Any]] | None = None,
        on_shutdown: Sequence[Callable[[], Any]] | None = None,
        lifespan: Lifespan[Any] | None = None,
        deprecated: bool | None = None,
        include_in_schema: bool = True,
        generate_unique_id_function: Callable[[APIRoute], str] = ...,
        strict_content_type: bool = ...,
    ) -> None: ...
    def get_async_session(self) -> AsyncIterator[AsyncSession]: ...
    async def _get_current_user(self, user: Any = ...) -> Any: ...
    async def _role_checker(self, request: Request, permission_service: Any = ..., user: Any = ...) -> Any: ...
    async def _permission_checker(self, request: Request, permission_service: Any = ..., user: Any = ...) -> Any: ...
    # The registrations take FastAPI's own keywords beside auth, auth_role, auth_obj and auth_act
    # (FastAPI 0.163's; the verbs fix the HTTP method), so a misspelt keyword is reported.
    def api_route(
        self,
        path: str,
        *,
        auth: bool = True,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        response_model: Any = ...,
        status_code: int | None = None,
        tags: list[str | Enum] | None = None,
        dependencies: Sequence[params.Depends] | None = None,
        summary: str | None = None,
        description: str | None = None,
        response_description: str = "Successful Response",
        responses: dict[int | str, dict[str, Any]] | None = None,
        deprecated: bool | None = None,
        methods: list[str] | None = None,
        operation_id: str | None = None,
        response_model_include: IncEx | None = None,
        response_model_exclude: IncEx | None = None,
        response_model_by_alias: bool = True,
        response_model_exclude_unset: bool = False,
        response_model_exclude_defaults: bool = False,
        response_model_exclude_none: bool = False,
        include_in_schema: bool = True,
        response_class: type[Response] = ...,
        name: str | None = None,
        callbacks: list[BaseRoute] | None = None,
        openapi_extra: dict[str, Any] | None = None,
        generate_unique_id_function: Callable[[APIRoute], str] = ...,
    ) -> Callable[[_Endpoint], _Endpoint]: ...
    def add_auth_data_rule(self, path: str, **kwargs: Any) -> None: ...
    def get(
        self,
        path: str,
        *,
        auth: bool = True,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        response_model: Any = ...,
        status_code: int | None = None,
        tags: list[str | Enum] | None = None,
        dependencies: Sequence[params.Depends] | None = None,
        summary: str | None = None,
        description: str | None = None,
        response_description: str = "Successful Response",
        responses: dict[int | str, dict[str, Any]] | None = None,
        deprecated: bool | None = None,
        operation_id: str | None = None,
        response_model_include: IncEx | None = None,
        response_model_exclude: IncEx | None = None,
        response_model_by_alias: bool = True,
        response_model_exclude_unset: bool = False,
        response_model_exclude_defaults: bool = False,
        response_model_exclude_none: bool = False,
        include_in_schema: bool = True,
        response_class: type[Response] = ...,
        name: str | None = None,
        callbacks: list[BaseRoute] | None = None,
        openapi_extra: dict[str, Any] | None = None,
        generate_unique_id_function: Callable[[APIRoute], str] = ...,
    ) -> Callable[[_Endpoint], _Endpoint]: ...
    def post(
        self,
        path: str,
        *,
        auth: bool = True,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        response_model: Any = ...,
        status_code: int | None = None,
        tags: list[str | Enum] | None = None,
        dependencies: Sequence[params.Depends] | None = None,
        summary: str | None = None,
        description: str | None = None,
        response_description: str = "Successful Response",
        responses: dict[int | str, dict[str, Any]] | None = None,
        deprecated: bool | None = None,
        operation_id: str | None = None,
        response_model_include: IncEx | None = None,
        response_model_exclude: IncEx | None = None,
        response_model_by_alias: bool = True,
        response_model_exclude_unset: bool = False,
        response_model_exclude_defaults: bool = False,
        response_model_exclude_none: bool = False,
        include_in_schema: bool = True,
        response_class: type[Response] = ...,
        name: str | None = None,
        callbacks: list[BaseRoute] | None = None,
        openapi_extra: dict[str, Any] | None = None,
        generate_unique_id_function: Callable[[APIRoute], str] = ...,
    ) -> Callable[[_Endpoint], _Endpoint]: ...
    def put(
        self,
        path: str,
        *,
        auth: bool = True,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        response_model: Any = ...,
        status_code: int | None = None,
        tags: list[str | Enum] | None = None,
        dependencies: Sequence[params.Depends] | None = None,
        summary: str | None = None,
        description: str | None = None,
        response_description: str = "Successful Response",
        responses: dict[int | str, dict[str, Any]] | None = None,
        deprecated: bool | None = None,
        operation_id: str | None = None,
        response_model_include: IncEx | None = None,
        response_model_exclude: IncEx | None = None,
        response_model_by_alias: bool = True,
        response_model_exclude_unset: bool = False,
        response_model_exclude_defaults: bool = False,
        response_model_exclude_none: bool = False,
        include_in_schema: bool = True,
        response_class: type[Response] = ...,
        name: str | None = None,
        callbacks: list[BaseRoute] | None = None,
        openapi_extra: dict[str, Any] | None = None,
        generate_unique_id_function: Callable[[APIRoute], str] = ...,
    ) -> Callable[[_Endpoint], _Endpoint]: ...
    def patch(
        self,
        path: str,
        *,
        auth: bool = True,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        response_model: Any = ...,
        status_code: int | None = None,
        tags: list[str | Enum] | None = None,
        dependencies: Sequence[params.Depends] | None = None,
        summary: str | None = None,
        description: str | None = None,
        response_description: str = "Successful Response",
        responses: dict[int | str, dict[str, Any]] | None = None,
        deprecated: bool | None = None,
        operation_id: str | None = None,
        response_model_include: IncEx | None = None,
        response_model_exclude: IncEx | None = None,
        response_model_by_alias: bool = True,
        response_model_exclude_unset: bool = False,
        response_model_exclude_defaults: bool = False,
        response_model_exclude_none: bool = False,
        include_in_schema: bool = True,
        response_class: type[Response] = ...,
        name: str | None = None,
        callbacks: list[BaseRoute] | None = None,
        openapi_extra: dict[str, Any] | None = None,
        generate_unique_id_function: Callable[[APIRoute], str] = ...,
    ) -> Callable[[_Endpoint], _Endpoint]: ...
    def delete(
        self,
        path: str,
        *,
        auth: bool = True,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        response_model: Any = ...,
        status_code: int | None = None,
        tags: list[str | Enum] | None = None,
        dependencies: Sequence[params.Depends] | None = None,
        summary: str | None = None,
        description: str | None = None,
        response_description: str = "Successful Response",
        responses: dict[int | str, dict[str, Any]] | None = None,
        deprecated: bool | None = None,
        operation_id: str | None = None,
        response_model_include: IncEx | None = None,
        response_model_exclude: IncEx | None = None,
        response_model_by_alias: bool = True,
        response_model_exclude_unset: bool = False,
        response_model_exclude_defaults: bool = False,
        response_model_exclude_none: bool = False,
        include_in_schema: bool = True,
        response_class: type[Response] = ...,
        name: str | None = None,
        callbacks: list[BaseRoute] | None = None,
        openapi_extra: dict[str, Any] | None = None,
        generate_unique_id_function: Callable[[APIRoute], str] = ...,
    ) -> Callable[[_Endpoint], _Endpoint]: ...

def get_data_rule_from_request(*, request: Request, data_rules: list[AuthDataRule]) -> AuthDataRule | None: ...
