# Every target that runs code first brings the environment up to date (scripts/bootstrap.sh).
PYTHON := .venv/bin/python
HOST_DIR := $(CURDIR)/examples/host
PYTEST_ARGS ?=

.PHONY: build test fuzz serve generate bench clean

build:
	@bash scripts/bootstrap.sh

# pytest exits with 5 when it collected no test; that counts as a failure here.
test: build
	@$(PYTHON) -m pytest $(PYTEST_ARGS); status=$$?; \
	if [ $$status -eq 5 ]; then echo "make test: pytest collected no tests" >&2; fi; \
	exit $$status

# Schemathesis against the live example host, on SQLite and PostgreSQL, for each demo token and
# none: FUZZ_EXAMPLES test cases per operation (25 by default), e.g. make fuzz FUZZ_EXAMPLES=200
fuzz: build
	@$(PYTHON) -m pytest -m fuzz tests/examples/test_host_fuzz.py $(PYTEST_ARGS)

serve: build
	cd $(HOST_DIR) && TAVRELIN_ROOT=$(HOST_DIR) TAVRELIN_CONFIG=$(HOST_DIR)/config/app.toml \
	exec $(CURDIR)/$(PYTHON) -m uvicorn app:app --host 127.0.0.1 --port 8000 --log-config config/logging.json

# Generates a metadata schema's code with the example host's configuration, e.g.
#   make generate SCHEMA=demo INTO=/tmp/demo-code DEMO=1
SCHEMA ?= demo
generate: build
	cd $(HOST_DIR) && TAVRELIN_ROOT=$(HOST_DIR) TAVRELIN_CONFIG=$(HOST_DIR)/config/app.toml \
	$(CURDIR)/$(PYTHON) generate.py $(SCHEMA) $(if $(INTO),--into $(abspath $(INTO))) $(if $(DEMO),--demo)

bench: build
	@found=0; for script in bench/*.py; do \
	  [ -e "$$script" ] || continue; found=1; \
	  echo "== $$script"; $(PYTHON) "$$script" || exit $$?; \
	done; \
	if [ $$found -eq 0 ]; then echo "make bench: no benchmark scripts in bench/"; fi

clean:
	rm -rf build .venv .pytest_cache examples/host/host.db examples/host/host.db.start-up.lock
	find . -name __pycache__ -type d -prune -not -path './.git/*' -exec rm -rf {} +
