# Set-up and checks. `make demo` and `make test` work on a fresh machine: they install the
# system packages the build needs (as root; otherwise they name them), make .venv with a
# CPython >= 3.12, build and install the module, then run.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
SYSTEM_PACKAGES := libopenblas-serial-dev g++ make
# Installed where set-up runs as root, else only named: the tests that run the module on
# emulated processors skip without qemu-x86_64.
TEST_SYSTEM_PACKAGES := qemu-user
PIP_TEST_DEPS := numpy scipy pytest hypothesis mpmath scikit-build-core abi3audit
CMAKE_DEFINES ?= -Ccmake.define.KELVARIN_WERROR=$(if $(CI),ON,OFF)
SANITIZE_BUILD := build-sanitize
# `make sanitize` builds with clang 19: its ASan runtime takes its allocator's locks around
# fork, so a child forked while another thread allocates (a thread's own start-up included)
# does not wait for ever on a copied lock, as it can under gcc 12's runtime. Its quarantine
# of freed blocks has no such lock: the tests that fork turn it off (tests/conftest.py).
SANITIZE_CXX := clang++-19
SANITIZE_SYSTEM_PACKAGES := clang-19 libclang-rt-19-dev

.PHONY: all setup system-packages sanitize-system-packages venv install demo test sanitize abi-check bench clean

all: test

# A CPython >= 3.12: on PATH, or in the pyenv versions folder where it may not answer on PATH.
find_python = $(shell for c in python3.12 python3.13 \
    $$HOME/.pyenv/versions/3.12*/bin/python3.12 /root/.pyenv/versions/3.12*/bin/python3.12 \
    $$HOME/.pyenv/versions/3.13*/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13 \
    python3; do \
      p=$$(command -v $$c 2>/dev/null) || continue; \
      $$p -c 'import sys, sysconfig; sys.exit(not (sys.version_info >= (3, 12) and sysconfig.get_paths().get("include")))' 2>/dev/null && { echo $$p; break; }; \
    done)

# $(call install_packages,REQUIRED,OPTIONAL): as root, apt-get installs whatever is missing;
# otherwise a missing required package is an error that names it, a missing optional one a note.
define install_packages
@missing=""; optional=""; \
for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
for p in $(2); do dpkg -s $$p >/dev/null 2>&1 || optional="$$optional $$p"; done; \
if [ -n "$$missing$$optional" ] && [ "$$(id -u)" = 0 ]; then \
  echo "installing system packages:$$missing$$optional"; \
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing$$optional >/dev/null; \
elif [ -n "$$missing" ]; then \
  echo "error: missing system packages:$$missing (install them with: sudo apt-get install$$missing)" >&2; exit 1; \
elif [ -n "$$optional" ]; then \
  echo "note: some tests skip without:$$optional (sudo apt-get install$$optional)"; \
fi
endef

system-packages:
	$(call install_packages,$(SYSTEM_PACKAGES),$(TEST_SYSTEM_PACKAGES))

sanitize-system-packages:
	$(call install_packages,$(SANITIZE_SYSTEM_PACKAGES),)

$(VENV)/.deps: pyproject.toml
	@if [ ! -x $(PY) ]; then \
	  py="$(find_python)"; \
	  if [ -z "$$py" ]; then echo "error: no CPython >= 3.12 with its headers found; install python3.12 (and python3.12-dev)" >&2; exit 1; fi; \
	  echo "using $$py"; \
	  $$py -m venv $(VENV); \
	fi
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(PIP_TEST_DEPS)
	touch $@

venv: $(VENV)/.deps

setup: system-packages venv install

install: system-packages venv
	$(PY) -m pip install -q --no-build-isolation --no-deps $(CMAKE_DEFINES) .

demo: setup
	$(PY) examples/tour.py

test: setup
	$(PY) -m pytest -q tests

# The module must use only the 3.12 stable ABI.
abi-check: setup
	$(VENV)/bin/abi3audit --strict --summary --assume-minimum-abi3 3.12 $$($(PY) -c 'import kelvarin; print(kelvarin.__file__)')

# ASan + UBSan build of the module (internal assertions on) and of the native test drivers,
# made with $(SANITIZE_CXX), then the whole suite against them, its runtime preloaded into the
# interpreter. A build folder made with another compiler is made afresh.
sanitize: system-packages sanitize-system-packages venv
	@if [ -f $(SANITIZE_BUILD)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*=.*$(SANITIZE_CXX)$$' $(SANITIZE_BUILD)/CMakeCache.txt; then \
	  rm -rf $(SANITIZE_BUILD); fi
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARIN_SANITIZE=ON -DKELVARIN_ASSERTIONS=ON -DKELVARIN_WERROR=ON \
	  -DKELVARIN_TEST_DRIVERS=ON >/dev/null
	cmake --build $(SANITIZE_BUILD) -j$$(nproc)
	PYTHONPATH=$(abspath $(SANITIZE_BUILD)) PYTHONMALLOC=malloc KELVARIN_TEST_BUILD=$(abspath $(SANITIZE_BUILD)) \
	  LD_PRELOAD="$$($(SANITIZE_CXX) -print-file-name=libclang_rt.asan-x86_64.so) $$($(SANITIZE_CXX) -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  KELVARIN_SANITIZED=1 $(PY) -m pytest -q -p no:cacheprovider tests

# Every benchmark, then one table of ratios against the peers (BENCH_ARGS=--quick for the
# small sizes, or name scripts: BENCH_ARGS="sorts tensor"). The edit-distance peer is a
# benchmark peer only, installed here and nowhere else.
BENCH_PEERS := rapidfuzz
bench: setup
	$(PY) -m pip install -q $(BENCH_PEERS)
	$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(SANITIZE_BUILD) $(VENV)

# ThreadSanitizer build of the module, then the threaded tests against it (fork is left
# out: the sanitizer cannot follow a fork of a threaded process).
TSAN_BUILD := build-tsan
TSAN_TESTS ?= tests/reliability/test_thread_stress.py tests/reliability/test_worker_counts.py
.PHONY: tsan
tsan: system-packages venv
	cmake -S . -B $(TSAN_BUILD) -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKELVARIN_ASSERTIONS=ON "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread >/dev/null
	cmake --build $(TSAN_BUILD) -j$$(nproc)
	PYTHONPATH=$(abspath $(TSAN_BUILD)) PYTHONMALLOC=malloc LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" \
	  TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0 suppressions=$(abspath tests/reliability/tsan.supp)" \
	  KELVARIN_SANITIZED=1 $(PY) -m pytest -q -p no:cacheprovider $(TSAN_TESTS)
