"""``check_metadata_to_database``: compares a package's table metadata with its database.

Only reads: it reports what the database lacks and never creates or alters anything. Views
(tables marked ``info={"is_view": True}``) are looked for among the database's views and never
reported as tables to create. The code generator's view entities keep their Table out of the
metadata's tables, so that ``create_all`` never makes one, and list it under
``metadata.info["views"]``; those are checked as well.
"""

from __future__ import annotations

from sqlalchemy import MetaData, Table, inspect
from sqlalchemy.engine import Connection

from tavrelin_core.engine.database_engine import DatabaseEngine


async def check_metadata_to_database(metadata: MetaData, engine_name: str) -> tuple[MetaData, str]:
    """Returns the metadata unchanged and a message naming what the database named by
    ``engine_name`` lacks: missing tables, missing views, missing columns ("" when nothing)."""
    engine = DatabaseEngine().get_async_engine(engine_name)
    async with engine.connect() as connection:
        tables = list(metadata.tables.values()) + list(metadata.info.get("views", ()))
        message = await connection.run_sync(_compare, tables)
    return metadata, message


def _is_view(table: Table) -> bool:
    return bool(table.info.get("is_view"))


def _full_name(table: Table) -> str:
    return f"{table.schema}.{table.name}" if table.schema else table.name


def _compare(connection: Connection, tables: list[Table]) -> str:
    inspector = inspect(connection)
    missing_tables: list[str] = []
    missing_views: list[str] = []
    missing_columns: list[str] = []
    views: dict[str | None, set[str]] = {}
    for table in tables:
        schema = table.schema or None
        if _is_view(table):
            if schema not in views:
                views[schema] = set(inspector.get_view_names(schema=schema))
            present = table.name in views[schema]
            if not present:
                missing_views.append(_full_name(table))
        else:
            present = inspector.has_table(table.name, schema=schema)
            if not present:
                missing_tables.append(_full_name(table))
        if present:
            columns = {column["name"] for column in inspector.get_columns(table.name, schema=schema)}
            missing_columns.extend(
                f"{_full_name(table)}.{column.name}" for column in table.columns if column.name not in columns
            )
    parts = []
    if missing_tables:
        parts.append("缺少数据表: " + ", ".join(missing_tables))
    if missing_views:
        parts.append("缺少视图: " + ", ".join(missing_views))
    if missing_columns:
        parts.append("缺少字段: " + ", ".join(missing_columns))
    return "; ".join(parts)
