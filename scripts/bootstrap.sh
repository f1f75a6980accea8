#!/usr/bin/env bash
# Set up everything the make targets need, doing only what is missing:
#   1. Debian packages: g++, make, postgresql (and the venv/headers packages of a Debian Python);
#   2. a virtual environment in .venv on Python 3.13 (else a Python 3.11 or newer);
#   3. the pinned build tools, then the project itself with its test and serve extras and the
#      test-only extension modules. CMake keeps its build tree in build/, so rebuilds are
#      incremental; the install is skipped while no build input has changed since the last one.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

VENV=.venv
BUILD_TOOLS=(scikit-build-core==1.1.2 pybind11==3.1.0 cmake==4.5.1 ninja==1.13.2)
# What goes into the installed package; a change to any of them triggers a reinstall.
BUILD_INPUTS=(pyproject.toml CMakeLists.txt src python tests/bridge/probe)
INSTALLED_STAMP="$VENV/.tavrelin-installed"
INTERPRETER_RECORD="$VENV/.tavrelin-python"

say() { echo "bootstrap: $*"; }

python_ok() {
    # A runnable interpreter of version 3.11 or newer (a pyenv shim without that version fails here).
    "$1" -c 'import sys; sys.exit(sys.version_info < (3, 11))' >/dev/null 2>&1
}

pick_python() {
    local candidate
    if [[ -x /usr/bin/python3.13 ]] && python_ok /usr/bin/python3.13; then
        echo /usr/bin/python3.13; return
    fi
    if candidate=$(command -v python3.13 2>/dev/null) && python_ok "$candidate"; then
        "$candidate" -c 'import sys; print(sys.executable)'; return
    fi
    for candidate in /root/.pyenv/versions/3.13.*/bin/python3.13 "${PYENV_ROOT:-/nonexistent}"/versions/3.13.*/bin/python3.13; do
        if [[ -x "$candidate" ]] && python_ok "$candidate"; then
            echo "$candidate"; return
        fi
    done
    if candidate=$(command -v python3 2>/dev/null) && python_ok "$candidate"; then
        "$candidate" -c 'import sys; print(sys.executable)'; return
    fi
}

# Debian's own Pythons ship venv support and the C headers as separate packages.
debian_python_packages() {
    case "$1" in
        /usr/bin/python3) echo "python3-venv python3-dev" ;;
        /usr/bin/python3.*) local base; base=$(basename "$1"); echo "$base-venv $base-dev" ;;
    esac
}

apt_install_missing() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    [[ ${#missing[@]} -eq 0 ]] && return
    if [[ $(id -u) -ne 0 ]]; then
        say "missing Debian packages: ${missing[*]} (run as root to install them)" >&2
        return
    fi
    say "installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# 1 + 2: Debian packages and the interpreter.
PYTHON=$(pick_python || true)
if [[ -z "$PYTHON" ]]; then
    apt_install_missing g++ make postgresql python3 python3-venv python3-dev
    PYTHON=$(pick_python || true)
    [[ -n "$PYTHON" ]] || { say "no Python 3.11 or newer found" >&2; exit 1; }
else
    # shellcheck disable=SC2046
    apt_install_missing g++ make postgresql $(debian_python_packages "$PYTHON")
fi

if [[ -x "$VENV/bin/python" ]] && "$VENV/bin/python" -c '' >/dev/null 2>&1 \
    && [[ "$(cat "$INTERPRETER_RECORD" 2>/dev/null)" == "$PYTHON" ]]; then
    :
else
    say "creating $VENV with $PYTHON ($("$PYTHON" --version 2>&1))"
    rm -rf "$VENV"
    "$PYTHON" -m venv "$VENV"
    echo "$PYTHON" >"$INTERPRETER_RECORD"
fi

# 3: build tools, then the project.
if [[ -f "$INSTALLED_STAMP" ]]; then
    inputs=()
    for path in "${BUILD_INPUTS[@]}"; do [[ -e "$path" ]] && inputs+=("$path"); done
    changed=$(find "${inputs[@]}" -newer "$INSTALLED_STAMP" ! -name '*.pyc' ! -name __pycache__ -print -quit)
    if [[ -z "$changed" ]]; then
        say "up to date"
        exit 0
    fi
fi

"$VENV/bin/python" -m pip install -qq --disable-pip-version-check "${BUILD_TOOLS[@]}"
say "building and installing (build tree in build/)"
# The stamp's time is taken before the build, so an edit made during it is seen next time.
touch "$INSTALLED_STAMP.new"
"$VENV/bin/python" -m pip install -qq --disable-pip-version-check --no-build-isolation \
    ".[test,serve]" --config-settings=cmake.define.TAVRELIN_TEST_MODULES=ON
mv "$INSTALLED_STAMP.new" "$INSTALLED_STAMP"
say "done"
