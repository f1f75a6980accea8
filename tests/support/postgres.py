"""A throwaway PostgreSQL cluster for one test run.

The cluster lives in a temporary folder (data, log and unix socket together), listens on a free
loopback port with trust authentication and is removed when stopped. As root, the folder is
handed to the ``postgres`` user and the server commands run through ``runuser``, because the
server refuses to run as root.

The server detaches from the process that starts it, so a watchdog (this file run as a script,
in a session of its own) holds the other end of a pipe from the test process: when that process
ends in any way, a kill or an abort included, the pipe closes and the watchdog stops the server
and removes the folder. A normal stop closes the pipe too.
"""

from __future__ import annotations

import atexit
import glob
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

SUPERUSER = "postgres"


class PostgresUnavailable(RuntimeError):
    """The throwaway server could not be set up."""


def find_bin_dir() -> Path:
    """The newest Debian server installation, else a PATH that holds initdb."""

    def version(bin_dir: str) -> tuple[int, ...]:
        name = Path(bin_dir).parent.name
        return tuple(int(part) for part in name.split(".") if part.isdigit())

    candidates = [
        d
        for d in glob.glob("/usr/lib/postgresql/*/bin")
        if os.access(os.path.join(d, "initdb"), os.X_OK) and os.access(os.path.join(d, "pg_ctl"), os.X_OK)
    ]
    if candidates:
        return Path(max(candidates, key=version))
    initdb = shutil.which("initdb")
    if initdb and shutil.which("pg_ctl"):
        return Path(initdb).parent
    raise PostgresUnavailable(
        "no PostgreSQL server found (looked for initdb and pg_ctl under /usr/lib/postgresql/*/bin "
        "and on PATH); install the Debian package 'postgresql' (scripts/bootstrap.sh does)"
    )


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def server_environment() -> dict[str, str]:
    """Ours, less what `make sanitize` preloads into Python: the server hangs under ASan's runtime."""
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def server_command(bin_dir: Path, as_postgres: bool, *args: str) -> list[str]:
    """A server program's command line, run as the ``postgres`` user when we are root."""
    command = [str(bin_dir / args[0]), *args[1:]]
    return ["runuser", "-u", SUPERUSER, "--", *command] if as_postgres else command


def watch(bin_dir: Path, folder: Path, as_postgres: bool) -> None:
    """Wait until the test process closes its end of standard input (or ends), then stop the
    cluster in ``folder`` (if it runs) and remove the folder."""
    sys.stdin.buffer.read()
    stop = server_command(bin_dir, as_postgres, "pg_ctl", "stop", "-D", str(folder / "data"), "-m", "immediate", "-w")
    subprocess.run(stop, capture_output=True, timeout=120, cwd=folder, env=server_environment(), check=False)
    shutil.rmtree(folder, ignore_errors=True)


class PostgresServer:
    def __init__(self, database: str = "tavrelin") -> None:
        self.database = database
        self.bin_dir: Path | None = None
        self.folder: Path | None = None
        self.port: int | None = None
        self._as_postgres = os.geteuid() == 0
        self._watchdog: subprocess.Popen[bytes] | None = None

    @property
    def data_dir(self) -> Path:
        return self.folder / "data"

    @property
    def log_file(self) -> Path:
        return self.folder / "server.log"

    def url(self, database: str | None = None) -> str:
        return f"postgresql+asyncpg://{SUPERUSER}@127.0.0.1:{self.port}/{database or self.database}"

    def _run(self, *args: str, server_side: bool = False) -> subprocess.CompletedProcess:
        command = server_command(self.bin_dir, server_side and self._as_postgres, *args)
        result = subprocess.run(
            command, capture_output=True, text=True, timeout=120, cwd=self.folder, env=server_environment()
        )
        if result.returncode != 0:
            raise PostgresUnavailable(
                f"{' '.join(command)} failed with exit code {result.returncode}:\n"
                f"{result.stdout}{result.stderr}{self._log_tail()}"
            )
        return result

    def _log_tail(self) -> str:
        try:
            lines = self.log_file.read_text(errors="replace").splitlines()[-20:]
        except OSError:
            return ""
        return "server log:\n" + "\n".join(lines)

    def start(self) -> None:
        """Create the cluster, start it and create the test database; raise PostgresUnavailable."""
        self.bin_dir = find_bin_dir()
        self.folder = Path(tempfile.mkdtemp(prefix="tavrelin-pg-"))
        self._watchdog = subprocess.Popen(
            [sys.executable, __file__, str(self.bin_dir), str(self.folder), str(int(self._as_postgres))],
            stdin=subprocess.PIPE,
            start_new_session=True,  # out of reach of a signal sent to the test run's process group
            env=server_environment(),
        )
        atexit.register(self.stop)
        try:
            if self._as_postgres:
                user = pwd.getpwnam(SUPERUSER)
                os.chown(self.folder, user.pw_uid, user.pw_gid)
            self._run(
                "initdb",
                "-D",
                str(self.data_dir),
                "-U",
                SUPERUSER,
                "--auth=trust",
                "--encoding=UTF8",
                "--no-locale",
                "--no-sync",
                server_side=True,
            )
            self._start_server()
            self.create_database(self.database)
        except Exception:
            self.stop()
            raise

    def _start_server(self) -> None:
        # The port is free when chosen but may be taken before the server binds it.
        for attempt in range(3):
            self.port = free_port()
            options = (
                f"-h 127.0.0.1 -p {self.port} -k {self.folder} "
                "-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
            )
            try:
                self._run(
                    "pg_ctl",
                    "start",
                    "-D",
                    str(self.data_dir),
                    "-l",
                    str(self.log_file),
                    "-w",
                    "-t",
                    "60",
                    "-o",
                    options,
                    server_side=True,
                )
            except PostgresUnavailable:
                if attempt == 2:
                    raise
                continue
            return

    def create_database(self, name: str) -> None:
        self._run("createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", SUPERUSER, name)

    def stop(self) -> None:
        """Stop the server and remove its folder (the watchdog does both); safe to call more than once."""
        if self._watchdog is not None:
            self._watchdog.stdin.close()
            self._watchdog.wait()
            self._watchdog = None
            self.folder = None


if __name__ == "__main__":
    watch(Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3] == "1")
