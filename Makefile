# The commands the README names. Each sets up what it needs on a fresh
# machine: a venv with the chosen CPython (3.12 unless PYTHON_VERSION says
# otherwise) and the package installed from this tree.

PYTHON_VERSION ?= 3.12
# The first CPython of that version that really runs: PATH first (a pyenv
# shim on PATH may point elsewhere), then pyenv's own versions.
PYTHON := $(shell for p in $$(command -v python$(PYTHON_VERSION)) \
	$$(ls -d $$(pyenv root 2>/dev/null)/versions/$(PYTHON_VERSION).*/bin/python$(PYTHON_VERSION) 2>/dev/null | sort -rV); do \
	"$$p" -c 'import sys; sys.exit("%d.%d" % sys.version_info[:2] != "$(PYTHON_VERSION)")' 2>/dev/null && { echo "$$p"; break; }; \
	done)
# 3.12, the version the module is specified for, keeps the plain names.
VENV := $(if $(filter 3.12,$(PYTHON_VERSION)),.venv,.venv-$(PYTHON_VERSION))
BUILD := $(if $(filter 3.12,$(PYTHON_VERSION)),build,build/py$(PYTHON_VERSION))
PY := $(VENV)/bin/python
# The other CPythons the whole suite runs on (`make test-pythons`).
OTHER_PYTHONS := 3.11 3.13

# The question `make demo` asks; `make demo Q="How many orders are there?"`.
Q ?= How many customers are there?
export Q

.PHONY: demo test test-pythons bench wheel test-sanitized sanitized test-langchain-0.1 fuzz install system-packages clean

$(PY):
	@test -n "$(PYTHON)" || { echo "Python $(PYTHON_VERSION) not found on PATH or through pyenv" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

install: system-packages $(PY)
	$(PY) -m pip install --quiet --disable-pip-version-check -C build-dir=$(BUILD) ".[test]"

# The compiler and the MariaDB server the integration tests start privately.
system-packages:
	@bash .ci/system-packages

# Starts a throwaway MariaDB and asks it one question through orvantide.
demo: install
	$(PY) examples/demo.py "$$Q"

test: install
	$(PY) -m pytest $(PYTEST_ARGS)

# The whole suite again on each of the other CPythons, each in its own venv.
test-pythons:
	for version in $(OTHER_PYTHONS); do $(MAKE) test PYTHON_VERSION=$$version || exit 1; done

# A wheel of this tree in build/wheel, what auditwheel says of it, and the
# check that it fits a manylinux tag with nothing to bundle and carries the
# stubs.
wheel: install
	rm -rf build/wheel
	$(PY) -m pip wheel --quiet --disable-pip-version-check --no-deps -w build/wheel \
		-C build-dir=build/wheel-build .
	$(PY) -m auditwheel show build/wheel/orvantide-*.whl
	$(PY) .ci/check-wheel build/wheel/orvantide-*.whl

# orvantide against a pure-Python implementation and a bare C floor, side by
# side; prints the table and writes bench/results.md (BENCH_ARGS=--quick: a
# short run that writes nothing).
bench: install
	$(PY) bench/run.py $(BENCH_ARGS)

# The whole suite against the older LangChain line, in a venv of its own:
# its pins first, then the package from this tree without its own pins.
OLD_LINE_VENV := .venv-langchain-0.1
test-langchain-0.1: system-packages
	@test -n "$(PYTHON)" || { echo "Python $(PYTHON_VERSION) not found on PATH or through pyenv" >&2; exit 1; }
	test -x $(OLD_LINE_VENV)/bin/python || $(PYTHON) -m venv $(OLD_LINE_VENV)
	$(OLD_LINE_VENV)/bin/python -m pip install --quiet --disable-pip-version-check \
		-r requirements/langchain-0.1.txt
	$(OLD_LINE_VENV)/bin/python -m pip install --quiet --disable-pip-version-check --no-deps \
		-C build-dir=build/langchain-0.1 .
	$(OLD_LINE_VENV)/bin/python -m pytest -p no:cacheprovider $(PYTEST_ARGS)

# The binding fuzz at length: 10**5 random calls instead of the suite's few
# thousand.
FUZZ_EXAMPLES ?= 100000
fuzz: install
	ORVANTIDE_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) $(PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS) \
		tests/test_binding_fuzz.py

# The unit suite again, against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. The interpreter itself is not instrumented, so
# the runtimes are preloaded into it; its own allocations at exit are not
# the module's, so leak detection is off. PYTHONMALLOC=malloc sends every
# object to the C allocator, where the sanitizer watches its bounds (inside
# the interpreter's own arenas it could not). Any finding aborts the run.
SANITIZED := build/sanitized
SANITIZER_RUNTIMES = $(shell g++ -print-file-name=libasan.so):$(shell g++ -print-file-name=libubsan.so)

sanitized: install
	ORVANTIDE_SANITIZE=ON $(PY) -m pip install --quiet --disable-pip-version-check --no-deps \
		--upgrade --target $(SANITIZED)/lib -C build-dir=$(SANITIZED)/build .

test-sanitized: sanitized
	LD_PRELOAD="$(SANITIZER_RUNTIMES)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONMALLOC=malloc ORVANTIDE_SANITIZED=1 ORVANTIDE_RELIABILITY_CALLS=100000 \
	PYTHONPATH=$(SANITIZED)/lib \
		$(PY) -m pytest -p no:cacheprovider --capture=sys --ignore=tests/integration $(PYTEST_ARGS)

clean:
	rm -rf .venv .venv-3.* $(OLD_LINE_VENV) build
