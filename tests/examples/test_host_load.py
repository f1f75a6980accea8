"""The example host under a mixed load, served by uvicorn with four workers as the README offers:
many clients at once, as the three demo users, create and read notes, create and list items and
read their own user. No answer is a server error, no connection drops, and every row that a
client was told it created is stored.

A short burst on SQLite, where the writers of several processes wait for each other, runs with
`make test`. The long load (64 clients for 40 s, on SQLite and PostgreSQL) does not: run it with
`make load` (LOAD_CLIENTS and LOAD_SECONDS change it). Each run prints its figures.
"""

from __future__ import annotations

import asyncio
import http.client
import json
import os
import threading
import time
from collections import Counter
from dataclasses import dataclass, field

import pytest

from support.live_host import live_host, stored_rows

WORKERS = 4
USERS = ["admin-demo-token", "viewer-demo-token", "guest-demo-token"]
# Longer than the database's lock wait, so that a slow answer is never taken for a dropped one.
REQUEST_TIMEOUT = 90


@dataclass
class Tally:
    statuses: Counter = field(default_factory=Counter)
    dropped: list[str] = field(default_factory=list)
    refused: list[str] = field(default_factory=list)  # the first few answers that are not 200
    notes: set[int] = field(default_factory=set)
    items: set[int] = field(default_factory=set)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def summary(self, seconds: float) -> str:
        requests = sum(self.statuses.values()) + len(self.dropped)
        server_errors = sum(count for status, count in self.statuses.items() if status >= 500)
        return (
            f"{requests} requests in {seconds:.1f} s ({requests / seconds:.0f}/s), "
            f"{server_errors} answered 5xx, {len(self.dropped)} dropped; statuses {dict(self.statuses)}"
        )


class Client:
    """One user's keep-alive connection; a dropped connection is counted and opened again."""

    def __init__(self, port: int, token: str, tally: Tally) -> None:
        self.token, self.tally = token, tally
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)

    def call(self, method: str, path: str, body=None):
        """The answer's JSON when it is a 200, else None (and the tally says why)."""
        headers = {"Authorization": f"Bearer {self.token}"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            self.connection.request(method, path, body=data, headers=headers)
            response = self.connection.getresponse()
            status, answer = response.status, response.read()
        except (OSError, http.client.HTTPException) as error:
            self.connection.close()
            with self.tally.lock:
                self.tally.dropped.append(f"{method} {path}: {error!r}")
            return None
        with self.tally.lock:
            self.tally.statuses[status] += 1
            if status != 200:
                if len(self.tally.refused) < 10:
                    self.tally.refused.append(f"{method} {path}: {status} {answer[:300]!r}")
                return None
        return json.loads(answer)

    def work(self, round_: int) -> None:
        note = self.call("POST", "/notes", {"title": f"note {round_}"})
        if note is not None:
            with self.tally.lock:
                self.tally.notes.add(note["id"])
            self.call("GET", f"/notes/{note['id']}")
        if self.token != USERS[0]:
            self.call("GET", "/api/reports/me")
            return
        item = self.call("POST", "/api/shop/items", {"name": f"item {round_}"})
        if item is not None:
            with self.tally.lock:
                self.tally.items.add(item["id"])
        self.call("GET", "/api/shop/items")


def run_load(port: int, clients: int, seconds: float) -> tuple[Tally, float]:
    tally = Tally()
    deadline = time.monotonic() + seconds

    def client(number: int) -> None:
        user = Client(port, USERS[number % len(USERS)], tally)
        round_ = 0
        while time.monotonic() < deadline:
            user.work(round_)
            round_ += 1
        user.connection.close()

    started = time.monotonic()
    threads = [threading.Thread(target=client, args=(number,), daemon=True) for number in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        # a round is at most five requests, each bounded by the request timeout
        thread.join(timeout=seconds + 5 * REQUEST_TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "a client did not finish"
    return tally, time.monotonic() - started


def check_mixed_load(db_url: str, folder, clients: int, seconds: float) -> None:
    with live_host(db_url, folder, workers=WORKERS) as host:
        tally, elapsed = run_load(host.port, clients, seconds)
    print(f"\n{WORKERS} workers, {clients} clients: {tally.summary(elapsed)}")
    assert not tally.dropped, tally.dropped[:10]
    assert set(tally.statuses) == {200}, tally.refused
    schema = {"notes": "notes.", "shop": "shop."} if db_url.startswith("postgresql") else {"notes": "", "shop": ""}
    notes = {id_ for (id_,) in asyncio.run(stored_rows(db_url, f"select id from {schema['notes']}note"))}
    items = {id_ for (id_,) in asyncio.run(stored_rows(db_url, f"select id from {schema['shop']}demo_item"))}
    assert tally.notes and tally.notes <= notes
    assert tally.items and tally.items <= items


@pytest.mark.load
def test_many_clients_on_four_workers_get_no_server_error(db_url, tmp_path):
    clients = int(os.environ.get("LOAD_CLIENTS", "64"))
    seconds = float(os.environ.get("LOAD_SECONDS", "40"))
    check_mixed_load(db_url, tmp_path, clients, seconds)


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_a_short_burst_on_sqlite_gets_no_server_error(db_url, tmp_path):
    check_mixed_load(db_url, tmp_path, clients=128, seconds=5)
