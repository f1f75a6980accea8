"""Shared fixtures: the databases every data test runs on.

``db_url`` runs a test once on SQLite (a file in the test's tmp_path) and once on PostgreSQL
(a fresh database in a throwaway cluster started once per run); ``async_engine`` is an engine
on that URL. Tests stay synchronous and drive coroutines with ``asyncio.run``; the engines use
no pool, so no connection outlives the event loop that opened it.
"""

from __future__ import annotations

import asyncio
import itertools

import pytest
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool

from support.postgres import PostgresServer, PostgresUnavailable

_database_numbers = itertools.count(1)


def pytest_collection_modifyitems(items):
    for item in items:
        if "postgres_server" in item.fixturenames or "postgres_url" in item.fixturenames:
            item.add_marker(pytest.mark.postgres)


@pytest.fixture(scope="session")
def postgres_server():
    server = PostgresServer()
    problem = None
    try:
        server.start()
    except PostgresUnavailable as exc:
        problem = str(exc)
    if problem is not None:
        # A missing server fails the PostgreSQL cases; it never skips them.
        pytest.fail(f"the throwaway PostgreSQL server could not be started: {problem}", pytrace=False)
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def postgres_url(postgres_server) -> str:
    """URL of the run's shared PostgreSQL database (postgresql+asyncpg://...)."""
    return postgres_server.url()


@pytest.fixture(params=["sqlite", pytest.param("postgres", marks=pytest.mark.postgres)])
def db_url(request, tmp_path) -> str:
    """A fresh, empty database for this test, once per backend."""
    if request.param == "sqlite":
        return f"sqlite+aiosqlite:///{tmp_path / 'test.db'}"
    server = request.getfixturevalue("postgres_server")
    name = f"test_{next(_database_numbers)}"
    server.create_database(name)
    return server.url(name)


@pytest.fixture
def async_engine(db_url):
    engine = create_async_engine(db_url, poolclass=NullPool)
    try:
        yield engine
    finally:
        asyncio.run(engine.dispose())
