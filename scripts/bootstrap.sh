#!/usr/bin/env bash
# Set up everything the make targets need, doing only what is missing:
#   1. Debian packages: g++, make, postgresql (and the venv/headers packages of a Debian Python);
#   2. a virtual environment on CPython 3.13, else 3.12 (the supported interpreters);
#   3. the build tools, then the project itself with its extras (test, serve and lint, unless
#      EXTRAS names others) and the test-only extension modules, each at the version that
#      constraints.txt pins. CMake keeps its build tree under build/, so rebuilds are incremental;
#      the install is skipped while the build inputs, settings and extras are those of the last one.
#
# The environment selects the variant (the make targets set it):
#   PYTHON_VERSION  3.13 or 3.12: only that interpreter; empty: 3.13, else 3.12
#   VENV            the virtual environment's folder (default .venv)
#   EXTRAS          the project's extras, comma-separated (default test,serve,lint; make bench
#                   adds bench)
#   SANITIZE=1      build the modules with AddressSanitizer and UndefinedBehaviorSanitizer, in a
#                   build tree of their own
#   WARNINGS_AS_ERRORS=1  stop the build at any compiler warning (CI does)
# With --find-python it only prints the interpreter it would use (and fails if there is none).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

SUPPORTED_VERSIONS=(3.13 3.12)
PYTHON_VERSION=${PYTHON_VERSION:-}
VENV=${VENV:-.venv}
SANITIZE=${SANITIZE:-}
WARNINGS_AS_ERRORS=${WARNINGS_AS_ERRORS:-}
# Their versions, and those of every dependency, are the ones constraints.txt pins.
BUILD_TOOLS=(scikit-build-core pybind11 cmake ninja)
CONSTRAINTS=constraints.txt
# What goes into the installed package; a change to any of them triggers a reinstall.
BUILD_INPUTS=(pyproject.toml "$CONSTRAINTS" CMakeLists.txt src python tests/bridge/probe)
# The build settings and inputs of the last install (see build_state).
INSTALLED_STAMP="$VENV/.tavrelin-installed"
EXTRAS=${EXTRAS:-test,serve,lint}
EXTRAS_RECORD="$VENV/.tavrelin-extras"  # the extras installed so far
INTERPRETER_RECORD="$VENV/.tavrelin-python"

say() { echo "bootstrap: $*"; }

python_ok() {
    # A runnable interpreter of exactly version $2 (a pyenv shim without that version fails here).
    "$1" -c "import sys; sys.exit(f'{sys.version_info[0]}.{sys.version_info[1]}' != '$2')" >/dev/null 2>&1
}

# The first interpreter of version $1: Debian's, else one on the PATH, else one under pyenv.
find_python() {
    local version=$1 candidate
    if [[ -x /usr/bin/python$version ]] && python_ok "/usr/bin/python$version" "$version"; then
        echo "/usr/bin/python$version"; return
    fi
    if candidate=$(command -v "python$version" 2>/dev/null) && python_ok "$candidate" "$version"; then
        "$candidate" -c 'import sys; print(sys.executable)'; return
    fi
    for candidate in /root/.pyenv/versions/"$version".*/bin/python"$version" \
        "${PYENV_ROOT:-/nonexistent}"/versions/"$version".*/bin/python"$version"; do
        if [[ -x "$candidate" ]] && python_ok "$candidate" "$version"; then
            echo "$candidate"; return
        fi
    done
    if candidate=$(command -v python3 2>/dev/null) && python_ok "$candidate" "$version"; then
        "$candidate" -c 'import sys; print(sys.executable)'; return
    fi
    return 1
}

pick_python() {
    local version
    for version in "${WANTED_VERSIONS[@]}"; do
        find_python "$version" && return
    done
    return 1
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
if [[ -n "$PYTHON_VERSION" ]]; then
    [[ " ${SUPPORTED_VERSIONS[*]} " == *" $PYTHON_VERSION "* ]] \
        || { say "PYTHON_VERSION=$PYTHON_VERSION is not supported (supported: ${SUPPORTED_VERSIONS[*]})" >&2; exit 1; }
    WANTED_VERSIONS=("$PYTHON_VERSION")
else
    WANTED_VERSIONS=("${SUPPORTED_VERSIONS[@]}")
fi
PYTHON=$(pick_python || true)
if [[ "${1:-}" == --find-python ]]; then
    [[ -n "$PYTHON" ]] && echo "$PYTHON"
    exit $?
fi
if [[ -z "$PYTHON" ]]; then
    apt_install_missing g++ make postgresql python3 python3-venv python3-dev
    PYTHON=$(pick_python || true)
    [[ -n "$PYTHON" ]] || {
        wanted=$(printf '%s or ' "${WANTED_VERSIONS[@]}")
        say "no supported Python found: tavrelin needs CPython ${wanted% or } (looked for" \
            "/usr/bin/python3.X, python3.X and python3 on the PATH, and pyenv's versions); install one" \
            "of them, e.g. 'pyenv install ${WANTED_VERSIONS[0]}'" >&2
        exit 1
    }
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
# Warnings as errors is always set, ON or OFF: CMake's cache would keep the last build's choice.
werror=OFF
[[ -n "$WARNINGS_AS_ERRORS" ]] && werror=ON
build_settings=(--config-settings=cmake.define.TAVRELIN_TEST_MODULES=ON
    "--config-settings=cmake.define.TAVRELIN_WARNINGS_AS_ERRORS=$werror")
# The extras asked for and those installed before: pip removes none, so each install names all.
extras=$(tr ',' '\n' <<<"$EXTRAS,$(cat "$EXTRAS_RECORD" 2>/dev/null || true)" | sed '/^$/d' | LC_ALL=C sort -u | paste -sd,)
build_tree="build/<wheel tag>"
if [[ -n "$SANITIZE" ]]; then
    # with debug information, unstripped, so that the sanitizers' reports name the source lines
    build_settings+=(--config-settings=cmake.define.TAVRELIN_SANITIZE=ON --config-settings=cmake.build-type=RelWithDebInfo
        --config-settings=install.strip=false "--config-settings=build-dir=build/sanitize/{wheel_tag}")
    build_tree="build/sanitize/<wheel tag>"
fi

# The settings, then every input file's path, size and modification time: any edit, new file,
# deleted file or other setting makes it differ from the last install's.
build_state() {
    local inputs=() path
    for path in "${BUILD_INPUTS[@]}"; do [[ -e "$path" ]] && inputs+=("$path"); done
    printf '%s\n' "${build_settings[@]}" "extras: $extras"
    find "${inputs[@]}" -name __pycache__ -prune -o -type f ! -name '*.pyc' -printf '%p %s %T@\n' | LC_ALL=C sort
}

# Taken before the build, so that an edit made during it is seen next time.
state=$(build_state)
if [[ -f "$INSTALLED_STAMP" && "$(cat "$INSTALLED_STAMP")" == "$state" ]]; then
    say "up to date"
    exit 0
fi

"$VENV/bin/python" -m pip install -qq --disable-pip-version-check -c "$CONSTRAINTS" "${BUILD_TOOLS[@]}"
say "building and installing (build tree in $build_tree)"
"$VENV/bin/python" -m pip install -qq --disable-pip-version-check --no-build-isolation -c "$CONSTRAINTS" \
    ".[$extras]" "${build_settings[@]}"
printf '%s\n' "$extras" >"$EXTRAS_RECORD"
printf '%s\n' "$state" >"$INSTALLED_STAMP"
say "done"
