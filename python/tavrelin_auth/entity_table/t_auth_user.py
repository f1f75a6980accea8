"""``AuthUser``: a user of the "Auth" database, its tenant and the hash of its access token."""

from __future__ import annotations

import hashlib

from sqlmodel import Field, SQLModel


def hash_token(token: str) -> str:
    """The stored form of an access token; the token itself is never stored."""
    return hashlib.sha256(token.encode()).hexdigest()


class AuthUser(SQLModel, table=True):
    __tablename__ = "auth_user"

    id: int | None = Field(default=None, primary_key=True)
    # Roles are asked about by `name`, permissions by `username`: the policy's role links
    # name both (they are usually the same text).
    username: str = Field(max_length=255, unique=True)
    name: str = Field(max_length=255)
    token_hash: str = Field(max_length=64, unique=True, index=True)
    # The tenant whose data the user works on; None for a user of no tenant.
    tenant_id: int | None = Field(default=None)
