"""The host's own sections of config/app.toml, checked when the host starts (app.py), as the
library checks its own keys when the file loads: a bad value stops the start with one message
that names the file, the key and what was expected, rather than failing requests later.

    [limits]            optional, and so is each key (limits.py)
    max_body_size       bytes of a request body, at least 1 (1048576)
    max_choice_keys     enumeration fields one look-up may ask for, at least 1 (50)

    [[demo.users]]      each demo user (demo_seed.py): username, role, token (texts) and tenant
                        (a number)

Values are taken as the file writes them ("1MB" is no number); the sections take no other keys.
"""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict, Field

from tavrelin_core import AppConfig


class _Section(BaseModel):
    model_config = ConfigDict(strict=True, extra="forbid")


class Limits(_Section):
    max_body_size: int = Field(default=1 << 20, ge=1)
    max_choice_keys: int = Field(default=50, ge=1)


class DemoUser(_Section):
    username: str
    role: str
    token: str
    tenant: int


class Demo(_Section):
    users: list[DemoUser]


class HostSettings(BaseModel):
    # The library's sections are its own to check.
    model_config = ConfigDict(strict=True, extra="allow")

    limits: Limits = Limits()
    demo: Demo


def check_host_settings() -> None:
    AppConfig.check(HostSettings)
