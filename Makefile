# The commands the README names. Each sets up what it needs on a fresh
# machine: a venv with a CPython from 3.11 to 3.15 and the package installed
# from this tree.

# The CPython the venv is made with: the newest of these that is found, or
# the version PYTHON_VERSION names (`make install PYTHON_VERSION=3.11`).
SUPPORTED_PYTHONS := 3.15 3.14 3.13 3.12 3.11
PYTHON_VERSION ?=
# The first of them that really runs, as .ci/find-python finds it. PYTHON is
# searched for on its first use only, and once: its first expansion replaces
# it with the simple variable holding the result, so targets that never need
# it never search. A target that needs it depends on `python`.
PYTHON = $(eval PYTHON := $(shell .ci/find-python $(or $(PYTHON_VERSION),$(SUPPORTED_PYTHONS))))$(PYTHON)
VENV := .venv
BUILD := build
PY := $(VENV)/bin/python
# The other CPythons the whole suite runs on (`make test-pythons`), each in
# a venv and build folder of its own: this machine's (HOST_PYTHONS, below)
# but the one the main venv is made with.
OTHER_PYTHONS = $(filter-out $(MAIN_PYTHON_VERSION),$(HOST_PYTHONS))
MAIN_PYTHON_VERSION = $(shell $(PYTHON) -c 'import sys; print(*sys.version_info[:2], sep=".")')
OTHER_PYTHON_ARGS = PYTHON_VERSION=$(1) VENV=.venv-$(1) BUILD=build/py$(1)

# The question `make demo` asks; `make demo Q="How many orders are there?"`.
# It reaches the demo exactly as typed: $(value Q) is the text make was given,
# unexpanded ("$100" stays "$100"), and shell_quote quotes it for the shell.
Q ?= How many customers are there?
shell_quote = '$(subst ','\'',$(1))'

# The suite runs in PYTEST_WORKERS processes (pytest-xdist), by default one
# per core this process may run on (nproc; xdist's own "auto" counts the
# machine's cores, also under taskset), each with its own servers and folders.
PYTEST_WORKERS ?= $(shell nproc)
# Which tests a run leaves out, as pytest's -m expression of the markers in
# pyproject.toml: CI's legs other than the main one leave out what they
# cannot change (see the README's platform table).
SKIP_MARKED ?=
PYTEST_SELECT = -n $(PYTEST_WORKERS) $(if $(SKIP_MARKED),-m "not $(SKIP_MARKED)")
PYTEST = -m pytest $(PYTEST_SELECT)
# On the other interpreters and platforms, and on the older LangChain lines.
ELSEWHERE := same_on_every_interpreter
OTHER_LINE := same_on_every_line
# There, the reliability drive makes 10**5 method calls (tests/test_reliability.py
# makes a million by default): a call that leaks shows in a tenth of them as
# surely. And the venv has no tools of the tests left out.
ELSEWHERE_ARGS := ORVANTIDE_RELIABILITY_CALLS=100000 GROUPS=test

.PHONY: python venv listed demo shop model test test-pythons test-lowest-direct docs lint test-sid test-i386 test-musl bench built-wheel wheels test-sanitized sanitized test-langchain-0.1 test-langchain-0.3 fuzz install system-packages clean

# A CPython outside the supported ones is refused before anything is made.
python:
	@$(if $(filter-out $(SUPPORTED_PYTHONS),$(PYTHON_VERSION)),echo "CPython $(PYTHON_VERSION) is not supported: orvantide runs on CPython $(SUPPORTED_PYTHONS). Choose one with PYTHON_VERSION=3.X or leave it out for the newest found." >&2; exit 2)
	@test -n "$(PYTHON)" || { echo "No CPython $(or $(PYTHON_VERSION),3.11 to 3.15) found on PATH or through pyenv" >&2; exit 1; }

# Every download (pip's) is tried again while it fails, a bounded number of
# times (see .ci/retry).
RETRY := .ci/retry

$(PY): | python
	$(PYTHON) -m venv $(VENV_ARGS) $(VENV)
	$(RETRY) $(PY) -m pip install --quiet --upgrade pip

# The exact versions of LangChain's current line and of the test tools that
# the package's ranges are installed at.
CONSTRAINTS := requirements/langchain-1.txt
# What make install installs beside the package and its langchain extra:
# the dependency groups of pyproject.toml (the project's own tools, which
# the package does not offer): the test tools, the tools of the tests CI
# runs once per LangChain line (the legs on the other interpreters and
# platforms leave those out), the documentation's and the linters.
GROUPS ?= test line-checks docs lint
empty :=
space := $(empty) $(empty)
# The package is built and installed into the venv again only when
# something it is built from (its sources, pyproject.toml) or the
# constraints changed since, or other groups are asked for.
PACKAGE_SOURCES := pyproject.toml LICENSE CMakeLists.txt orvantide-stubs/__init__.pyi \
	$(filter-out %/__pycache__,$(wildcard orvantide/* orvantide/secrets/*))
INSTALLED = $(VENV)/orvantide-installed-$(subst $(space),+,$(strip $(GROUPS))).stamp
# The wheel of this tree for the venv's CPython, which make install
# installs and `make wheels` tags: built once, since each build by pip
# starts CMake afresh (its build environment is new each time).
DIST = $(BUILD)/dist
WHEEL_BUILT = $(DIST)/built.stamp

install: system-packages $(INSTALLED)

# Says which CPython the venv holds, and stops if PYTHON_VERSION names
# another or it is not one of the supported ones: a venv keeps the CPython
# it was made with, so it is never reused silently.
venv_check = import sys; v = "%d.%d" % sys.version_info[:2]; \
	print(f"$(VENV): Python {sys.version.split()[0]}", file=sys.stderr); \
	sys.exit(("$(PYTHON_VERSION)" not in ("", v) or v not in "$(SUPPORTED_PYTHONS)".split()) and \
	f"$(VENV) holds Python {v}, not $(or $(PYTHON_VERSION),one of $(SUPPORTED_PYTHONS)): make clean, then make install again")
venv: $(PY)
	@$(PY) -c '$(venv_check)'

$(WHEEL_BUILT): $(PACKAGE_SOURCES) | venv
	rm -rf $(DIST)
	$(RETRY) $(PY) -m pip wheel --quiet --disable-pip-version-check --no-deps -w $(DIST) \
		-C build-dir=$(BUILD) .
	touch $@

# The wheel replaces the package the venv holds even at the same version
# (pip would keep that), then brings the extras' packages.
$(INSTALLED): $(WHEEL_BUILT) $(CONSTRAINTS)
	$(PY) -m pip install --quiet --disable-pip-version-check --force-reinstall --no-deps \
		$(DIST)/orvantide-*.whl
	$(RETRY) $(PY) -m pip install --quiet --disable-pip-version-check -c $(CONSTRAINTS) \
		"$$(echo $(DIST)/orvantide-*.whl)[langchain]" $(GROUPS:%=--group %)
	touch $@

# The compiler and the MariaDB server the integration tests start privately.
system-packages:
	@bash .ci/system-packages

# Starts a throwaway MariaDB and asks it one question through orvantide.
demo: install
	$(PY) examples/demo.py $(call shell_quote,$(value Q))

# A throwaway MariaDB with the sample shop database and the read-only user
# "reader": prints the environment the README's programs read, the lines to
# paste and nothing else on stdout, then serves until Ctrl-C.
shop: install
	@$(PY) examples/shop_server.py

# The scripted stand-in model on a loopback port, for the README's programs
# without an account: prints the two exports the openai client reads, and
# nothing else on stdout, then serves until Ctrl-C.
model: install
	@$(PY) examples/loopback_model.py

test: install
	$(PY) $(PYTEST) $(PYTEST_ARGS)

# The whole suite again on each of the other CPythons, each in its own venv.
test-pythons:
	for version in $(OTHER_PYTHONS); do \
		$(MAKE) test $(call OTHER_PYTHON_ARGS,$$version) SKIP_MARKED="$(ELSEWHERE)" \
			$(ELSEWHERE_ARGS) || exit 1; \
	done

# Debian sid's own CPython 3.14 and 3.15, in a chroot: the whole suite,
# integration tests against MariaDB included. CHROOT runs a command in one
# of CI's chroots; the make there is a make of its own, called by name.
CHROOT := .ci/chroot
SID_PYTHONS := 3.14 3.15
SID_MAKE_ARGS = PYTHON_VERSION=$(1) VENV=.venv-sid-$(1) BUILD=build/sid-$(1)
test-sid:
	for version in $(SID_PYTHONS); do \
		$(CHROOT) sid-amd64 make test $(call SID_MAKE_ARGS,$$version) \
			PYTEST_WORKERS=$(PYTEST_WORKERS) SKIP_MARKED="$(ELSEWHERE)" $(ELSEWHERE_ARGS) || exit 1; \
	done

# 32-bit x86: the whole suite on Debian trixie's i386 python3.13, in a chroot.
# NumPy, tiktoken and regex have no i686 wheels; Debian's own builds, which
# the chroot holds, serve in their place.
I386_VENV := .venv-i386-3.13
I386_MAKE_ARGS := PYTHON_VERSION=3.13 VENV=$(I386_VENV) BUILD=build/i386-3.13 \
	VENV_ARGS=--system-site-packages
test-i386:
	$(CHROOT) trixie-i386 make test $(I386_MAKE_ARGS) \
		PYTEST_WORKERS=$(PYTEST_WORKERS) SKIP_MARKED="$(ELSEWHERE)" $(ELSEWHERE_ARGS)

# 32-bit x86 with musl: the module cross-built with zig, tested by
# a CPython built for musl over the stand-ins.
# The host's CPython is needed only to fetch the tools the musl one runs with.
test-musl: SKIP_MARKED = $(ELSEWHERE)
test-musl: python
	.ci/test-musl $(PYTHON) $(PYTEST_SELECT) $(PYTEST_ARGS)

# The venv's wheel, copied into build/wheels/built/$(WHEEL_KIND), where
# `make wheels` gives it its tag.
WHEEL_KIND ?= manylinux
built-wheel: $(WHEEL_BUILT)
	mkdir -p build/wheels/built/$(WHEEL_KIND)
	cp $(DIST)/orvantide-*.whl build/wheels/built/$(WHEEL_KIND)/

# Every wheel, in build/wheels, each tagged and checked (see .ci/wheels).
# The CPythons this machine builds wheels with: those the sid chroot does not.
HOST_PYTHONS := $(sort $(filter-out $(SID_PYTHONS),$(SUPPORTED_PYTHONS)))
wheels: install
	HOST_PYTHONS="$(HOST_PYTHONS)" SID_PYTHONS="$(SID_PYTHONS)" I386_VENV=$(I386_VENV) \
		I386_MAKE_ARGS="$(I386_MAKE_ARGS)" .ci/wheels $(PY)

# What the build generates from the listing, written where a reader can
# open it without building: build/generated/listed.hpp (the lines, names
# and import statements), listed_methods.hpp (one record per method) and
# listing_text.hpp. The generator needs only a CPython, no venv.
GENERATED := $(BUILD)/generated
listed: | python
	mkdir -p $(GENERATED)
	$(PYTHON) orvantide/listing_facts.py orvantide/base $(GENERATED)/listed.hpp \
		$(GENERATED)/listed_methods.hpp $(GENERATED)/listing_text.hpp
	@echo "$(GENERATED)/listed.hpp, listed_methods.hpp, listing_text.hpp"

# The tree's habits: ruff, clang-format and clang-tidy, each finding an
# error (see .ci/lint).
lint: install
	.ci/lint $(PY)

# The documentation in docs/, built by Sphinx into build/docs, every warning
# an error.
docs: install
	$(PY) -m sphinx -W --keep-going -b html -q docs build/docs

# orvantide against a pure-Python implementation and a bare C floor, side by
# side, then questions per second against worker processes, beside LangChain
# asked directly; prints the tables and writes bench/results.md
# (BENCH_ARGS=--quick: a short run that writes nothing).
bench: install
	$(PY) bench/run.py $(BENCH_ARGS)
	$(PY) bench/scale.py $(BENCH_ARGS)

# The whole suite with each direct dependency at its floor, the oldest
# release pyproject.toml's ranges allow (requirements/lowest-direct.txt), on
# CPython 3.12: SQLAlchemy's 1.4 line does not run on the newer ones.
LOWEST_VENV := .venv-lowest-direct
test-lowest-direct: SKIP_MARKED = $(ELSEWHERE)
test-lowest-direct: PYTHON_VERSION = 3.12
test-lowest-direct: system-packages python
	.ci/lowest-direct $(LOWEST_VENV) $(PYTHON)
	$(LOWEST_VENV)/bin/python $(PYTEST) -p no:cacheprovider $(PYTEST_ARGS)

# The whole suite against an older LangChain line (make test-langchain-0.3,
# make test-langchain-0.1), in a venv of its own: the line's exact versions
# first, as a user's venv would hold them, then the package from this tree
# as the README installs it there, without the langchain extra.
OLD_LINE_VENV = .venv-langchain-$*
OLD_LINES := 0.3 0.1
$(OLD_LINES:%=test-langchain-%): SKIP_MARKED = $(OTHER_LINE)
$(OLD_LINES:%=test-langchain-%): test-langchain-%: system-packages python
	test -x $(OLD_LINE_VENV)/bin/python || { $(PYTHON) -m venv $(OLD_LINE_VENV) && \
		$(RETRY) $(OLD_LINE_VENV)/bin/python -m pip install --quiet --upgrade pip; }
	$(RETRY) $(OLD_LINE_VENV)/bin/python -m pip install --quiet --disable-pip-version-check \
		-r requirements/langchain-$*.txt
	$(RETRY) $(OLD_LINE_VENV)/bin/python -m pip install --quiet --disable-pip-version-check \
		-c requirements/langchain-$*.txt -C build-dir=build/langchain-$* . \
		--group test --group line-checks
	$(OLD_LINE_VENV)/bin/python $(PYTEST) -p no:cacheprovider $(PYTEST_ARGS)

# The binding fuzz at length: 10**5 random calls instead of the suite's few
# thousand, in shards that pytest's workers share.
FUZZ_EXAMPLES ?= 100000
FUZZ_SHARDS ?= 20
fuzz: install
	ORVANTIDE_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) ORVANTIDE_FUZZ_SHARDS=$(FUZZ_SHARDS) \
		$(PY) -m pytest -n $(PYTEST_WORKERS) -p no:cacheprovider $(PYTEST_ARGS) \
		tests/test_binding_fuzz.py

# The unit suite again, against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. The interpreter itself is not instrumented, so
# the runtimes are preloaded into it; its own allocations at exit are not
# the module's, so leak detection is off. PYTHONMALLOC=malloc sends every
# object to the C allocator, where the sanitizer watches its bounds (inside
# the interpreter's own arenas it could not). Any finding aborts the run.
SANITIZED := build/sanitized
# The runtimes of the compiler CMake built the module with, as its cache names it.
SANITIZED_CXX = $(shell sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(SANITIZED)/build/CMakeCache.txt)
SANITIZER_RUNTIMES = $(shell $(SANITIZED_CXX) -print-file-name=libasan.so):$(shell $(SANITIZED_CXX) -print-file-name=libubsan.so)

sanitized: install
	ORVANTIDE_SANITIZE=ON $(RETRY) $(PY) -m pip install --quiet --disable-pip-version-check --no-deps \
		--upgrade --target $(SANITIZED)/lib -C build-dir=$(SANITIZED)/build .

test-sanitized: SKIP_MARKED = $(ELSEWHERE)
test-sanitized: sanitized
	LD_PRELOAD="$(SANITIZER_RUNTIMES)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONMALLOC=malloc ORVANTIDE_SANITIZED=1 ORVANTIDE_RELIABILITY_CALLS=100000 \
	PYTHONPATH=$(SANITIZED)/lib \
		$(PY) $(PYTEST) -p no:cacheprovider --capture=sys --ignore=tests/integration $(PYTEST_ARGS)

# CI's legs (bash .ci/run sets up, then runs `make -j -k ci`): each ci-LABEL
# runs one command through .ci/leg, which keeps its log and its row of the
# closing table in build/ci; a make it runs is one as typed at a shell, not
# a sub-make of this one. A leg's prerequisites are the legs before it in
# its chain, and the chains run at once, by the place they run in, so that
# one chain's downloads, chroot making and CPython build overlap the
# others' tests:
# - the host's 3.12 venv: made by the README's first command, then the whole
#   suite, and beside it the sanitized unit suite, the demo, the long binding
#   fuzz and a short benchmark run, also beside a copy of the build;
# - pyenv's other CPythons; each older LangChain line (one after the other
#   they would end the run alone); Debian sid's CPython 3.14 and 3.15;
# - 32-bit x86: Debian trixie's i386 CPython 3.13, and i686 musl,
#   cross-built with zig and tested by the musl CPython, which that leg
#   builds in the i386 chroot while the leg before tests there;
# - every wheel, once every place it is built in is ready.
CI_LEGS := ci-install ci-3.12 ci-sanitized ci-demo ci-fuzz ci-bench ci-bench-against ci-docs ci-lint \
	ci-3.11 ci-3.13 ci-lowest-direct ci-langchain-0.3 ci-langchain-0.1 ci-3.14 ci-3.15 ci-i386 ci-musl
# The demo's question, which make and the shell would otherwise change: it
# must arrive as typed, and the stand-in refuses it.
CI_QUESTION := Which products cost more than $$100? Say "all".
.PHONY: ci $(CI_LEGS) ci-wheels
ci: ci-wheels
ci-install:
	@.ci/leg install make install
ci-3.12: ci-install
	@.ci/leg 3.12 make test
ci-sanitized: ci-install
	@.ci/leg sanitized make test-sanitized
ci-demo: ci-sanitized
	@.ci/leg demo make demo Q=$(call shell_quote,$(CI_QUESTION))
	@grep -qFx $(call shell_quote,Question: $(CI_QUESTION)) build/ci/demo.log && \
		grep -qF "Answer:   [scripted stand-in] I cannot answer that." build/ci/demo.log || \
		{ echo "=== demo: build/ci/demo.log lacks the question as typed or the refusal"; exit 1; }
ci-fuzz: ci-demo
	@.ci/leg fuzz make fuzz
ci-bench: ci-fuzz
	@.ci/leg bench make bench BENCH_ARGS=--quick
ci-bench-against: ci-bench
	@.ci/leg bench-against .ci/bench-against
ci-docs: ci-install
	@.ci/leg docs make docs
ci-lint: ci-docs
	@.ci/leg lint make lint
ci-3.11:
	@.ci/leg 3.11 make test-pythons OTHER_PYTHONS=3.11
ci-3.13: ci-3.11
	@.ci/leg 3.13 make test-pythons OTHER_PYTHONS=3.13
ci-lowest-direct: ci-3.13
	@.ci/leg lowest-direct make test-lowest-direct
ci-langchain-0.3:
	@.ci/leg langchain-0.3 make test-langchain-0.3
ci-langchain-0.1:
	@.ci/leg langchain-0.1 make test-langchain-0.1
ci-3.14:
	@.ci/leg 3.14 make test-sid SID_PYTHONS=3.14
ci-3.15: ci-3.14
	@.ci/leg 3.15 make test-sid SID_PYTHONS=3.15
ci-i386:
	@.ci/leg i386 make test-i386
ci-musl:
	@.ci/leg musl make test-musl
ci-wheels: $(CI_LEGS)
	@.ci/leg wheels make wheels

clean:
	rm -rf .venv .venv-* build
