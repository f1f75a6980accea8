"""The example host served by a real uvicorn, as `make serve` starts it, on a free loopback port.

Its databases are moved to the test's; ``workers`` > 1 starts uvicorn's worker processes, each
running the host's start-up at the same time.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request
from contextlib import contextmanager
from pathlib import Path

from sqlalchemy import text
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool

from support.host_app import HOST_CONFIG, HOST_DIR
from support.postgres import free_port

LEVEL_PREFIX = re.compile(r"^(DEBUG|INFO|WARNING|ERROR):\s+")
STARTED = "Application startup complete."


class LiveHost:
    def __init__(self, port: int, log_file: Path):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.log_file = log_file

    def request(self, method: str, path: str, token: str | None = None, body=None) -> tuple[int, object]:
        headers = {"content-type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, headers=headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, json.loads(response.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    def log(self) -> str:
        return self.log_file.read_text(encoding="utf-8")

    def messages(self) -> list[str]:
        """The log lines, without uvicorn's level prefix; blanks at the end are kept."""
        lines = self.log().split("\n")
        return [LEVEL_PREFIX.sub("", line) for line in lines if LEVEL_PREFIX.match(line)]


def host_config_file(db_url: str, folder: Path) -> Path:
    """The host's configuration with both of its databases moved to ``db_url``."""
    config = folder / "app.toml"
    text = HOST_CONFIG.read_text(encoding="utf-8").replace("sqlite+aiosqlite:///host.db", db_url)
    config.write_text(text, encoding="utf-8")
    return config


@contextmanager
def live_host(db_url: str, folder: Path, workers: int = 1, timeout: float = 60):
    """Serves the host until the block ends; waits until every worker has started."""
    config = host_config_file(db_url, folder)
    env = {key: value for key, value in os.environ.items() if not key.startswith("TAVRELIN_")}
    env.update(TAVRELIN_ROOT=str(HOST_DIR), TAVRELIN_CONFIG=str(config))
    port = free_port()
    log_file = folder / "host.log"
    command = [
        sys.executable,
        "-m",
        "uvicorn",
        "app:app",
        "--host",
        "127.0.0.1",
        "--port",
        str(port),
        "--log-config",
        "config/logging.json",
    ]
    if workers > 1:
        command += ["--workers", str(workers)]
    with open(log_file, "wb") as log:
        process = subprocess.Popen(command, cwd=HOST_DIR, env=env, stdout=log, stderr=subprocess.STDOUT)
    served = LiveHost(port, log_file)
    try:
        deadline = time.monotonic() + timeout
        while served.log().count(STARTED) < workers:
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the host did not start:\n{served.log()}")
            time.sleep(0.1)
        yield served
    finally:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


async def stored_rows(db_url: str, query: str) -> list[tuple]:
    """The rows of ``query`` on the host's database, sorted, with NULL read as ""."""
    engine = create_async_engine(db_url, poolclass=NullPool)
    try:
        async with engine.connect() as connection:
            return sorted(tuple(value or "" for value in row) for row in await connection.execute(text(query)))
    finally:
        await engine.dispose()
