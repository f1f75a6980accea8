"""The example host does not start on a bad configuration: the one message says what is wrong."""

import os
import subprocess
import sys

import pytest

from support.host_app import HOST_CONFIG, HOST_DIR

TENANCY_ON = "[auth.tenant]\n# Tenancy on: an identity keeps its tenant id.\nenabled = true\n"
BODY_SIZE = "max_body_size = 1048576"
GUEST = 'token = "guest-demo-token"\ntenant = 2\n'


@pytest.mark.parametrize(
    "change, problem",
    [
        (
            (TENANCY_ON, TENANCY_ON.replace("enabled = true", 'enabled = "false"')),
            "  auth.tenant.enabled: Input should be a valid boolean, got 'false'",
        ),
        ((TENANCY_ON, ""), "  auth.tenant: Field required"),
        # the host's own sections: each of these started, and then its requests answered 500,
        # or a bound of the file was silently not applied
        ((BODY_SIZE, 'max_body_size = "1MB"'), "  limits.max_body_size: Input should be a valid integer, got '1MB'"),
        (
            (BODY_SIZE, "max_body_size = -1"),
            "  limits.max_body_size: Input should be greater than or equal to 1, got -1",
        ),
        ((BODY_SIZE, "max_body_sise = 1024"), "  limits.max_body_sise: Extra inputs are not permitted"),
        ((GUEST, GUEST.replace("2", '"two"')), "  demo.users[2].tenant: Input should be a valid integer, got 'two'"),
        ((GUEST, 'token = "guest-demo-token"\n'), "  demo.users[2].tenant: Field required"),
    ],
)
def test_a_bad_configuration_stops_the_host_at_start_up(tmp_path, change, problem):
    text = HOST_CONFIG.read_text(encoding="utf-8")
    assert change[0] in text
    config = tmp_path / "app.toml"
    config.write_text(text.replace(*change), encoding="utf-8")
    env = {key: value for key, value in os.environ.items() if not key.startswith("TAVRELIN_")}
    env.update(TAVRELIN_ROOT=str(HOST_DIR), TAVRELIN_CONFIG=str(config))
    started = subprocess.run(
        [sys.executable, "-c", "import app"], cwd=HOST_DIR, env=env, capture_output=True, text=True, timeout=60
    )
    assert started.returncode != 0
    assert started.stderr.splitlines()[-2:] == [
        f"tavrelin_core.config.app_config.ConfigError: configuration file {config} is not valid:",
        problem,
    ]
