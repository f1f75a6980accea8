# Every target that runs code first brings the environment up to date (scripts/bootstrap.sh).
# PYTHON_VERSION=3.12 runs a target on that interpreter, in a venv of its own (.venv-3.12); the
# build tree is per interpreter anyway (build/<wheel tag>). Empty: 3.13, else 3.12, in .venv.
PYTHON_VERSION ?=
VENV := .venv$(if $(filter-out 3.13,$(PYTHON_VERSION)),-$(PYTHON_VERSION))
PYTHON := $(VENV)/bin/python
HOST_DIR := $(CURDIR)/examples/host
PYTEST_ARGS ?=
# WARNINGS_AS_ERRORS=1 stops the C++ build at any compiler warning (CI's sanitize build); a
# user's build keeps them as warnings, so that a newer compiler cannot break it.
WARNINGS_AS_ERRORS ?=

# `make sanitize`: the modules built with AddressSanitizer and UndefinedBehaviorSanitizer, in
# their own venv and build tree (build/sanitize/), run the whole suite. Python itself is not
# instrumented, so the ASan runtime is preloaded, with the C++ runtime after it (else ASan
# cannot intercept C++ throws). PYTHONMALLOC=malloc sends Python objects through ASan's
# allocator too, so a write past an object's end is caught. CPython does not free everything
# at exit, hence no leak check; greenlet switches stacks, hence no use-after-return check.
# pytest captures at the Python level only, so a sanitizer's report reaches the terminal.
SANITIZE_VENV := $(VENV)-sanitize
SANITIZE_ENV := LD_PRELOAD="$$($${CXX:-g++} -print-file-name=libasan.so) $$($${CXX:-g++} -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTEST_ADDOPTS=--capture=sys

.PHONY: build test sanitize lint format fuzz load serve generate bench check-latest clean

build:
	@PYTHON_VERSION=$(PYTHON_VERSION) VENV=$(VENV) WARNINGS_AS_ERRORS=$(WARNINGS_AS_ERRORS) bash scripts/bootstrap.sh

# pytest exits with 5 when it collected no test; that counts as a failure here.
RUN_PYTEST = -m pytest $(PYTEST_ARGS); status=$$?; \
	if [ $$status -eq 5 ]; then echo "make $@: pytest collected no tests" >&2; fi; \
	exit $$status

test: build
	@$(PYTHON) $(RUN_PYTEST)

sanitize:
	@PYTHON_VERSION=$(PYTHON_VERSION) VENV=$(SANITIZE_VENV) SANITIZE=1 WARNINGS_AS_ERRORS=$(WARNINGS_AS_ERRORS) \
		bash scripts/bootstrap.sh
	@$(SANITIZE_ENV) $(SANITIZE_VENV)/bin/python $(RUN_PYTEST)

# `make lint`: what CI holds the code to, with the venv's pinned tools (the hooks in
# .pre-commit-config.yaml run the same): ruff's rules and its format over all Python code and
# mypy --strict over the files pyproject.toml names (both configured there), clang-format over
# the C++ sources (.clang-format). Every check runs; any failure fails the target.
# `make format` applies what the formatters can fix.
CXX_SOURCES = $$(git ls-files '*.cpp' '*.hpp')

lint: build
	@status=0; \
	$(VENV)/bin/ruff check || status=1; \
	$(VENV)/bin/ruff format --check || status=1; \
	$(VENV)/bin/mypy || status=1; \
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES) || status=1; \
	exit $$status

format: build
	$(VENV)/bin/ruff check --fix
	$(VENV)/bin/ruff format
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

# Schemathesis against the live example host, on SQLite and PostgreSQL, for each demo token and
# none: FUZZ_EXAMPLES test cases per operation (25 by default), e.g. make fuzz FUZZ_EXAMPLES=200
fuzz: build
	@$(PYTHON) -m pytest -m fuzz tests/examples/test_host_fuzz.py $(PYTEST_ARGS)

# Many clients against the live example host with four workers, on SQLite and PostgreSQL:
# LOAD_CLIENTS clients (64) for LOAD_SECONDS seconds (40), e.g. make load LOAD_SECONDS=120
load: build
	@$(PYTHON) -m pytest -s -m load tests/examples/test_host_load.py $(PYTEST_ARGS)

serve: build
	cd $(HOST_DIR) && TAVRELIN_ROOT=$(HOST_DIR) TAVRELIN_CONFIG=$(HOST_DIR)/config/app.toml \
	exec $(CURDIR)/$(PYTHON) -m uvicorn app:app --host 127.0.0.1 --port 8000 --log-config config/logging.json

# Generates a metadata schema's code with the example host's configuration, e.g.
#   make generate SCHEMA=demo INTO=/tmp/demo-code DEMO=1
SCHEMA ?= demo
generate: build
	cd $(HOST_DIR) && TAVRELIN_ROOT=$(HOST_DIR) TAVRELIN_CONFIG=$(HOST_DIR)/config/app.toml \
	$(CURDIR)/$(PYTHON) generate.py $(SCHEMA) $(if $(INTO),--into $(abspath $(INTO))) $(if $(DEMO),--demo)

# The bench extra (Cython) comes on top of what `make build` installs.
bench:
	@PYTHON_VERSION=$(PYTHON_VERSION) VENV=$(VENV) EXTRAS=test,serve,lint,bench bash scripts/bootstrap.sh
	@found=0; for script in bench/*.py; do \
	  [ -e "$$script" ] || continue; found=1; \
	  echo "== $$script"; $(PYTHON) "$$script" || exit $$?; \
	done; \
	if [ $$found -eq 0 ]; then echo "make bench: no benchmark scripts in bench/"; fi

# Not part of `make test`: the wheel tests (tests/packaging) with the newest dependencies that the
# wheel's ranges allow, from the package index instead of constraints.txt; prints the versions.
check-latest: build
	@TAVRELIN_WHEEL_DEPENDENCIES=newest $(PYTHON) -m pytest -m wheel -s tests/packaging $(PYTEST_ARGS)

clean:
	rm -rf build .venv .venv-* .pytest_cache examples/host/host.db examples/host/host.db-wal examples/host/host.db-shm \
	  examples/host/host.db.start-up.lock
	find . -name __pycache__ -type d -prune -not -path './.git/*' -exec rm -rf {} +
