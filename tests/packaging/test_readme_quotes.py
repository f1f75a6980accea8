"""The files that the README quotes for someone with only the wheel (the minimal app, its
configuration, the access model) are quoted as they are: the wheel test runs those files."""

from __future__ import annotations

import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
QUOTE = re.compile(r"<!-- quoted from (?P<path>\S+) -->\n```\w*\n(?P<text>.*?)```\n", re.DOTALL)


def test_readme_quotes_the_minimal_app_its_configuration_and_the_model_as_they_are():
    quotes = {match["path"]: match["text"] for match in QUOTE.finditer((REPO / "README.md").read_text("utf-8"))}
    assert set(quotes) == {
        "examples/minimal_app/main.py",
        "examples/minimal_app/config/app.toml",
        "python/tavrelin_auth/engine/model.conf",
    }
    for path, text in quotes.items():
        assert text == (REPO / path).read_text(encoding="utf-8"), path
