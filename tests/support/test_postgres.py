import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
from sqlalchemy import text
from sqlalchemy.ext.asyncio import create_async_engine


def test_select_one(async_engine):
    async def query():
        async with async_engine.connect() as connection:
            return (await connection.execute(text("select 1"))).scalar_one()

    assert asyncio.run(query()) == 1


@pytest.mark.parametrize("round_", [1, 2])
def test_each_test_starts_with_an_empty_database(async_engine, round_):
    # Both rounds create the same table: the second fails if a database is reused.
    async def create():
        async with async_engine.begin() as connection:
            await connection.execute(text("create table leftover (id integer primary key)"))

    asyncio.run(create())


def test_shared_postgres_database_answers(postgres_url):
    async def query():
        engine = create_async_engine(postgres_url)
        try:
            async with engine.connect() as connection:
                return (await connection.execute(text("select current_database()"))).scalar_one()
        finally:
            await engine.dispose()

    assert asyncio.run(query()) == "tavrelin"


# Starts a throwaway cluster as a test run does, reports where it lives, then waits to be killed.
RUN_THAT_GETS_KILLED = """
import sys, time
sys.path.insert(0, sys.argv[1])
from support.postgres import PostgresServer
server = PostgresServer()
server.start()
pid = (server.data_dir / "postmaster.pid").read_text().split()[0]
print(server.folder, pid, flush=True)
time.sleep(600)
"""


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.mark.postgres
def test_a_killed_run_leaves_no_server_behind():
    command = [sys.executable, "-c", RUN_THAT_GETS_KILLED, str(Path(__file__).resolve().parents[1])]
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as run:
        try:
            started = run.stdout.readline().split()
            assert started, "the run could not start its server"
            folder, pid = Path(started[0]), int(started[1])
            assert alive(pid)
        finally:
            run.kill()  # as a timeout or a sanitizer's abort ends a run: no clean-up of its own
    deadline = time.monotonic() + 60
    while (alive(pid) or folder.exists()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not alive(pid), "the server outlived the run that started it"
    assert not folder.exists()
