"""Run by the interpreter of a fresh environment into which only the built wheel was installed,
in a project folder outside the checkout that holds the README's minimal app (main.py) and its
configuration (config/app.toml, config/casbin/model.conf), found the default way: from the
current folder. Starts the app, sends it requests, stops it and starts it once more (the stored
policy is rebuilt), and prints what it saw as one JSON object for the test to compare.
"""

from __future__ import annotations

import asyncio
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))  # run isolated (-I): the helper beside this script
from asgi_client import call, serving

sys.path.insert(0, str(Path.cwd()))
from main import app


async def main() -> None:
    report: dict[str, object] = {}
    async with serving(app):
        report["no token"] = await call(app, "POST", "/books", body={"title": "Dune"})
        report["unknown token"] = await call(app, "POST", "/books", token="nobody", body={"title": "Dune"})
        report["librarian"] = await call(app, "POST", "/books", token="ann-token", body={"title": "Dune"})
        report["anyone reads"] = await call(app, "GET", "/books/1")
        report["missing"] = await call(app, "GET", "/books/2")
    async with serving(app):
        report["after a restart"] = await call(app, "POST", "/books", token="ann-token", body={"title": "Emma"})
    print(json.dumps(report, ensure_ascii=False))


if __name__ == "__main__":
    asyncio.run(main())
