"""``AuthService``: the route dependencies that give the request's user and the permission
service.

The user is found by a bearer token: the "Authorization: Bearer <token>" header is hashed and
looked up among the users of the "Auth" database. The permission service answers from the
process's casbin enforcer (``PermissionEngine``), whose policy the host has loaded, through the
index of ``policy_index`` where it can (the same answers, at a cost that does not grow with the
policy) and through casbin itself where it cannot. ``AuthService.build_policy_index`` builds
that index ahead of requests, after the host loads the policy.
"""

from __future__ import annotations

from typing import Annotated, Any

from fastapi import Depends
from fastapi.security import HTTPAuthorizationCredentials, HTTPBearer
from sqlmodel import select

from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_user import AuthUser, hash_token
from tavrelin_auth.services import policy_index
from tavrelin_core.engine.session_service import AsyncSessionService
from tavrelin_core.exception.fault_types import AuthError, PermError

# Refusal is ours (AuthError), not the scheme's: a missing header and an unknown token read alike.
_bearer = HTTPBearer(auto_error=False)


class PermissionService:
    """Answers role and permission questions; a refusal is raised as ``PermError``."""

    def __init__(self, enforcer: Any) -> None:
        self.enforcer = enforcer

    async def has_role(self, name: str, role: str) -> bool:
        held = policy_index.holds_role(self.enforcer, name, role)
        if held is None:
            held = role in await self.enforcer.get_implicit_roles_for_user(name)
        if held:
            return True
        raise PermError(f"无权访问: 必须拥有 {role} 角色")

    def has_permission(self, username: str, obj: str, act: str) -> bool:
        allowed = policy_index.allows(self.enforcer, username, obj, act)
        if allowed is None:
            allowed = self.enforcer.enforce(username, obj, act)
        if allowed:
            return True
        raise PermError(f"无权访问: 没有 {obj} 的 {act} 权限")


async def _find_user(credentials: Annotated[HTTPAuthorizationCredentials | None, Depends(_bearer)]) -> AuthUser | None:
    """The user whose token the request carries; none without a token, 401 (``AuthError``) for
    a token of no user."""
    if credentials is None or not credentials.credentials:
        return None
    token_hash = hash_token(credentials.credentials)
    async with AsyncSessionService().get_session("Auth") as session:
        result = await session.exec(select(AuthUser).where(AuthUser.token_hash == token_hash))
        user = result.first()
    if user is None:
        raise AuthError("")
    return user


class AuthService:
    # One function object for both dependencies: the web framework resolves it once per request,
    # so the user is looked up once however many dependencies ask for it.
    find_user = staticmethod(_find_user)

    @staticmethod
    async def get_current_user(user: Annotated[AuthUser | None, Depends(_find_user)]) -> AuthUser:
        """The user whose token the request carries; 401 (``AuthError``) when there is none."""
        if user is None:
            raise AuthError("")
        return user

    @staticmethod
    async def get_permission() -> PermissionService:
        return PermissionService(PermissionEngine().get_async_enforcer())

    @staticmethod
    def build_policy_index() -> None:
        """Builds the permission index of the process's enforcer now, so that no request waits
        for it. A load (``load_policy``) or a clear puts a new rule list in place, which the
        first permission check after it would index inside its request: call this after each
        load the host makes itself, at start-up after seeding and after a reload. A load nobody
        announces is still indexed, by the first check after it."""
        policy_index.prepare(PermissionEngine().get_async_enforcer())
