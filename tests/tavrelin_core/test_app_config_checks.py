"""A configuration file is checked when it loads: a wrong value or a missing key stops the
reader with one message naming the file, the key and what was expected."""

import pytest

from tavrelin_core import AppConfig
from tavrelin_core.config.app_config import ConfigError

ROUTER = '[[routers]]\nname = "shop"\n'
AUTH = "[auth]\nrebuild_auth_rule = false\n"
TENANT = "[auth.tenant]\nenabled = true\n"
DATABASE = '[databases.Main]\nurl = "sqlite+aiosqlite:///main.db"\n'


@pytest.fixture
def load(tmp_path, monkeypatch):
    """Writes the text as the configuration file named by TAVRELIN_CONFIG and reads a setting."""
    path = tmp_path / "app.toml"
    monkeypatch.setenv("TAVRELIN_CONFIG", str(path))

    def read(text):
        path.write_text(text, encoding="utf-8")
        AppConfig.unload()
        return AppConfig.routers

    yield read
    AppConfig.unload()


@pytest.mark.parametrize(
    "text, problem",
    [
        (
            ROUTER + 'enabled = "false"\n' + AUTH + TENANT,
            "routers[0].enabled: Input should be a valid boolean, got 'false'",
        ),
        (
            ROUTER + "check_database = 1\n" + AUTH + TENANT,
            "routers[0].check_database: Input should be a valid boolean, got 1",
        ),
        (ROUTER + "prefix = 5\n" + AUTH + TENANT, "routers[0].prefix: Input should be a valid string, got 5"),
        (
            ROUTER + "tags = [1]\n" + AUTH + TENANT,
            "routers[0].tags: Input should be a text or a list of texts, got [1]",
        ),
        (ROUTER + "enable = true\n" + AUTH + TENANT, "routers[0].enable: Extra inputs are not permitted"),
        ("[[routers]]\nprefix = '/x'\n" + AUTH + TENANT, "routers[0].name: Field required"),
        (
            AUTH + '[auth.tenant]\nenabled = "false"\n',
            "auth.tenant.enabled: Input should be a valid boolean, got 'false'",
        ),
        (AUTH, "auth.tenant: Field required"),
        ("[auth]\n" + TENANT, "auth.rebuild_auth_rule: Field required"),
        (ROUTER, "auth: Field required"),
        (AUTH + TENANT + "[databases.Main]\npool = 'null'\n", "databases.Main.url: Field required"),
    ],
)
def test_a_bad_file_is_refused_naming_file_key_and_expectation(load, tmp_path, text, problem):
    with pytest.raises(ConfigError) as caught:
        load(text)
    assert str(caught.value) == f"configuration file {tmp_path / 'app.toml'} is not valid:\n  {problem}"


def test_every_problem_of_a_file_is_in_its_one_message(load):
    with pytest.raises(ConfigError) as caught:
        load(ROUTER + 'enabled = "yes"\n[auth]\nrebuild_auth_rule = "no"\n')
    assert str(caught.value).splitlines()[1:] == [
        "  routers[0].enabled: Input should be a valid boolean, got 'yes'",
        "  auth.rebuild_auth_rule: Input should be a valid boolean, got 'no'",
        "  auth.tenant: Field required",
    ]


def test_a_file_that_is_no_toml_is_refused_naming_the_file(load, tmp_path):
    with pytest.raises(ConfigError, match=f"^configuration file {tmp_path / 'app.toml'} is not valid TOML: "):
        load("[auth\n")


def test_a_good_file_reads_as_attributes(load):
    [entry] = load(ROUTER + "tags = ['a']\n" + AUTH + TENANT + DATABASE + "[demo]\nanything = 1\n")
    assert (entry.name, entry.enabled, entry.prefix, entry.tags, entry.check_database) == (
        "shop",
        True,
        "",
        ["a"],
        False,
    )
    assert AppConfig.auth.tenant.enabled is True and AppConfig.auth.rebuild_auth_rule is False
    assert AppConfig.databases.Main.url == "sqlite+aiosqlite:///main.db" and AppConfig.demo.anything == 1
    entry.prefix = ""
    assert AppConfig.routers[0] is entry
