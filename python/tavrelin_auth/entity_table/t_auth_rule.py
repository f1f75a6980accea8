"""``AuthRule``: the stored access-control policy, one casbin rule per row."""

from __future__ import annotations

from sqlalchemy import Index
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel


class AuthRuleModel(SQLModel, registry=registry()):
    """Base of the policy table alone: the casbin adapter creates every table of its
    model's metadata, so nothing else may live there."""


class AuthRule(AuthRuleModel, table=True):
    __tablename__ = "auth_rule"
    # An auto-saved removal deletes by these columns; without the index it reads the whole table.
    __table_args__ = (Index("ix_auth_rule_ptype_v0_v1_v2", "ptype", "v0", "v1", "v2"),)

    id: int | None = Field(default=None, primary_key=True)
    ptype: str | None = Field(default=None, max_length=255)
    v0: str | None = Field(default=None, max_length=255)
    v1: str | None = Field(default=None, max_length=255)
    v2: str | None = Field(default=None, max_length=255)
    v3: str | None = Field(default=None, max_length=255)
    v4: str | None = Field(default=None, max_length=255)
    v5: str | None = Field(default=None, max_length=255)

    def __str__(self) -> str:
        # The adapter reads a stored rule back through this text: "p, alice, data1, read".
        values = [self.ptype or ""]
        for value in (self.v0, self.v1, self.v2, self.v3, self.v4, self.v5):
            if value is None:
                break
            values.append(value)
        return ", ".join(values)
