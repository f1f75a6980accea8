"""The example host under real traffic, served by uvicorn: pipelined requests on one connection,
and several workers started at once."""

from __future__ import annotations

import asyncio
import json
import socket

from support.live_host import live_host, stored_rows

ADMIN = "admin-demo-token"


def raw_request(method: str, path: str, token: str | None = None, body=None) -> bytes:
    data = b"" if body is None else json.dumps(body).encode()
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", f"Content-Length: {len(data)}"]
    if body is not None:
        lines.append("Content-Type: application/json")
    if token:
        lines.append(f"Authorization: Bearer {token}")
    return "\r\n".join(lines).encode() + b"\r\n\r\n" + data


def read_responses(sock: socket.socket, count: int) -> list[tuple[int, bytes]]:
    """``count`` responses read off the socket, in order: (status, body)."""
    buffer, responses = b"", []
    while len(responses) < count:
        head_end = buffer.find(b"\r\n\r\n")
        if head_end >= 0:
            head = buffer[:head_end].decode("latin-1").split("\r\n")
            headers = dict(line.lower().split(": ", 1) for line in head[1:])
            end = head_end + 4 + int(headers["content-length"])
            if len(buffer) >= end:
                responses.append((int(head[0].split()[1]), buffer[head_end + 4 : end]))
                buffer = buffer[end:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed after {len(responses)} of {count} responses")
        buffer += chunk
    return responses


def test_pipelined_anonymous_requests_never_run_as_the_previous_caller(db_url, tmp_path):
    with live_host(db_url, tmp_path) as host:
        status, note = host.request("POST", "/notes", ADMIN, {"title": "tea"})
        assert status == 200
        note_path = f"/notes/{note['id']}"
        anonymous = [
            raw_request("GET", "/whoami"),
            raw_request("GET", note_path),
            raw_request("PATCH", note_path, body={"title": "stolen"}),
            raw_request("POST", "/notes", body={"title": "forged"}),
        ]
        rounds = 10
        batch = []
        for _ in range(rounds):
            for request in anonymous:
                batch += [raw_request("GET", "/whoami", ADMIN), request]
        with socket.create_connection(("127.0.0.1", host.port), timeout=20) as sock:
            sock.sendall(b"".join(batch))
            responses = read_responses(sock, len(batch))

        admin_answers, anonymous_answers = responses[0::2], responses[1::2]
        assert {status for status, _ in admin_answers} == {200}
        assert [status for status, _ in anonymous_answers] == [401] * len(anonymous) * rounds
        assert host.request("GET", note_path, ADMIN) == (200, note)


SEEDED_RULES = sorted(
    [
        ("p", "admin", "items", "create"),
        ("p", "admin", "items", "delete"),
        ("p", "admin", "items", "read"),
        ("p", "viewer", "reports", "read"),
        ("g", "admin-demo", "admin", ""),
        ("g", "viewer-demo", "viewer", ""),
        ("g", "guest-demo", "viewer", ""),
    ]
)


def test_workers_started_at_once_seed_each_rule_once(db_url, tmp_path):
    with live_host(db_url, tmp_path, workers=4) as host:
        # every worker serves the whole policy: new connections land on any of them
        answers = [host.request("GET", "/api/shop/items", ADMIN)[0] for _ in range(24)]
        assert answers == [200] * 24
    assert asyncio.run(stored_rows(db_url, "select ptype, v0, v1, v2 from auth_rule")) == SEEDED_RULES
    assert asyncio.run(stored_rows(db_url, "select username from auth_user")) == [
        ("admin-demo",),
        ("guest-demo",),
        ("viewer-demo",),
    ]
    # the look-up demo is stored at start-up too, once
    assert asyncio.run(stored_rows(db_url, "select schema_name from meta_schema")) == [("regions",)]
