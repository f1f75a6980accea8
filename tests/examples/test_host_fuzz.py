"""Schemathesis against the live host, for each demo token and for none: no answer is a server
error, and every status code answered is declared in /openapi.json.

Not part of `make test`: run it with `make fuzz` (FUZZ_EXAMPLES test cases per operation, 25 by
default; FUZZ_SEED for another seed than the fixed one).
"""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from support.live_host import live_host

pytestmark = pytest.mark.fuzz

TOKENS = [None, "admin-demo-token", "viewer-demo-token", "guest-demo-token"]


def test_fuzzed_requests_get_no_server_error_and_only_declared_statuses(db_url, tmp_path):
    failures = []
    with live_host(db_url, tmp_path) as host:
        for token in TOKENS:
            command = [
                sys.executable,
                "-m",
                "schemathesis.cli",
                "run",
                f"{host.base}/openapi.json",
                "--checks",
                "not_a_server_error,status_code_conformance",
                "--max-examples",
                os.environ.get("FUZZ_EXAMPLES", "25"),
                "--seed",
                os.environ.get("FUZZ_SEED", "12"),
                "--generation-database",
                "none",
                "--no-color",
                # raises each typed error on purpose, the 500 of ServiceError among them
                "--exclude-path",
                "/errors/{kind}",
            ]
            if token:
                command += ["--header", f"Authorization: Bearer {token}"]
            run = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=600)
            if run.returncode != 0:
                failures.append(f"--- token {token}:\n{run.stdout[-6000:]}{run.stderr[-2000:]}")
    assert not failures, "\n".join(failures)
