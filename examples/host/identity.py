"""The caller's identity, bound for one request and for that request only.

The identity comes only from a login: the user of the request's bearer token, with that user's
tenant. A request without a token runs unbound, so tenant-aware code refuses it (401).

The binding is undone with the context variable's reset token as soon as the route's handler
has finished, before the response goes out. That matters: a server may start the next request
of a connection (HTTP/1.1 pipelining) from within the previous one, and that request inherits
whatever is bound at that moment.
"""

from __future__ import annotations

from collections.abc import AsyncIterator

from fastapi import Depends

from tavrelin_auth.entity_table.t_auth_user import AuthUser
from tavrelin_auth.services.auth_service import AuthService
from tavrelin_core.tools.caller_identity import CallerIdentity, caller_identity


async def bind_caller_identity(user: AuthUser | None = Depends(AuthService.find_user)) -> AsyncIterator[None]:
    # The user dependency is the one the guarded routes resolve too: one look-up per request.
    if user is None:
        yield
        return
    token = caller_identity.set(CallerIdentity(user.username, user.tenant_id))
    try:
        yield
    finally:
        caller_identity.reset(token)


# Function scope: the binding ends with the handler, not after the response was sent.
caller_identity_binding = Depends(bind_caller_identity, scope="function")
