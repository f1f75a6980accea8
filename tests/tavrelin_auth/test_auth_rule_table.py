"""The policy table as check_table creates it."""

import asyncio

import sqlalchemy
from sqlalchemy.engine import Connection

from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_rule import AuthRule
from tavrelin_core.engine.database_engine import DatabaseEngine


def indexes(connection: Connection) -> list[list[str | None]]:
    schema = AuthRule.__table__.schema or None  # type: ignore[attr-defined]  # SQLModel leaves it out of its types
    return [index["column_names"] for index in sqlalchemy.inspect(connection).get_indexes("auth_rule", schema)]


def test_the_policy_table_has_the_index_an_auto_saved_removal_looks_up(auth_db: str) -> None:
    """casbin's adapter deletes a rule by (ptype, v0, v1, v2); without the index it reads the table."""

    async def created() -> list[list[str | None]]:
        await PermissionEngine().check_table()
        async with DatabaseEngine().get_async_engine("Auth").connect() as connection:
            return await connection.run_sync(indexes)

    assert asyncio.run(created()) == [["ptype", "v0", "v1", "v2"]]
