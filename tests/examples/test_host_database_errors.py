"""A database error that escapes a request is answered in the host's one error shape: 503 with
Retry-After while the database is locked or busy, so that the client tries again, else 500."""

import asyncio
import sqlite3
import sys
from contextlib import closing

import pytest
from fastapi.testclient import TestClient
from sqlalchemy import event

from support.host_app import load_host_app
from tavrelin_core import DatabaseEngine

ADMIN = {"Authorization": "Bearer admin-demo-token"}
BUSY = {"code": 503, "message": "数据库繁忙，请稍后重试", "errors": None}
FAILED = {"code": 500, "message": "数据库错误", "errors": None}


@pytest.fixture
def client(db_url, host_config):
    app = load_host_app("example_host_database_errors_app")
    host_config(db_url)
    # what the server answers, not the exception behind it
    with TestClient(app, raise_server_exceptions=False) as client:
        yield client


# The errors that SQLite itself raises for a lock, each caught once to be raised again in a request.
def database_is_locked(folder) -> sqlite3.Error:
    with closing(sqlite3.connect(folder / "held.db", isolation_level=None)) as holder:
        holder.execute("begin exclusive")
        with (
            closing(sqlite3.connect(folder / "held.db", timeout=0)) as waiter,
            pytest.raises(sqlite3.OperationalError, match="^database is locked$") as caught,
        ):
            waiter.execute("select * from sqlite_master")
    return caught.value


def table_is_locked(folder) -> sqlite3.Error:
    with closing(sqlite3.connect(":memory:")) as connection:
        connection.executescript("create table t (x); insert into t values (1), (2);")
        reading = connection.execute("select * from t")
        reading.fetchone()
        with pytest.raises(sqlite3.OperationalError, match="^database table is locked$") as caught:
            connection.execute("drop table t")
        reading.close()
    return caught.value


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
@pytest.mark.parametrize("lock", [database_is_locked, table_is_locked])
def test_a_locked_sqlite_database_answers_503_with_retry_after(client, tmp_path, lock):
    error = lock(tmp_path)

    def fail_the_note_insert(conn, cursor, statement, *args):
        if statement.startswith("INSERT INTO note"):
            raise error  # as the driver raises it: the engine wraps it

    engine = DatabaseEngine().get_async_engine("Default").sync_engine
    event.listen(engine, "before_cursor_execute", fail_the_note_insert)
    try:
        response = client.post("/notes", json={"title": "tea"}, headers=ADMIN)
    finally:
        event.remove(engine, "before_cursor_execute", fail_the_note_insert)
    assert (response.status_code, response.json()) == (503, BUSY)
    assert response.headers["retry-after"] == "1"
    assert client.post("/notes", json={"title": "tea"}, headers=ADMIN).status_code == 200


def test_any_other_database_error_answers_500_in_the_error_shape(client):
    assert client.post("/notes", json={"title": "tea"}, headers=ADMIN).status_code == 200
    note_table = sys.modules["notes"].Note.__table__  # the host's own module

    async def drop():
        async with DatabaseEngine().get_async_engine("Default").begin() as connection:
            await connection.run_sync(note_table.drop)

    asyncio.run(drop())
    response = client.post("/notes", json={"title": "tea"}, headers=ADMIN)
    assert (response.status_code, response.json()) == (500, FAILED)
    assert "retry-after" not in response.headers


def test_every_route_declares_the_busy_answer(client):
    # each looks up the caller of a bearer token, so each can meet a busy database
    openapi = client.get("/openapi.json").json()
    busy = {
        (path, method): operation["responses"].get("503")
        for path, item in openapi["paths"].items()
        for method, operation in item.items()
    }
    error_body = {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorBody"}}}}
    assert busy and all(answer is not None and answer.items() >= error_body.items() for answer in busy.values()), busy
