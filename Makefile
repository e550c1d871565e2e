# The one entry point: build, run, demo, install, package, test, bench, fuzz, clean.
#
#   make build [BROKER=a.b.c.d | BROKER=tcp://HOST[:PORT] | BROKER=ssl://HOST[:PORT]]
#              [CLIENT_ID=...] [USERNAME=...] [CA_FILE=...] [CERT_FILE=... KEY_FILE=...]
#                                 Release build in build/ (BROKER: the broker's IPv4 address, or
#                                 its URL, HOST an address or a name looked up at run time;
#                                 CLIENT_ID: 14 printable ASCII characters, no blank; USERNAME:
#                                 sent in CONNECT, the password then read at run time from the
#                                 file MQTT_PASSWORD_FILE names, else from
#                                 $CREDENTIALS_DIRECTORY/mqtt-password; CA_FILE, CERT_FILE,
#                                 KEY_FILE: absolute paths of PEM files read at run time, for
#                                 ssl://. An empty USERNAME= or *_FILE= clears the value)
#   make run                      build, then run the smoke test against the configured broker
#   make install [PREFIX=/usr/local] [DESTDIR=...]
#                                 build, then install the program, its manual page, README, licence
#   make package BROKER=a.b.c.d [CLIENT_ID=...] [USERNAME=...] [CA_FILE=...] ...
#                                 mqtt-smoke-<broker>[-<identifier>]_<version>_<arch>.deb for that
#                                 check, here; built in build-package/ (MAINTAINER="Name
#                                 <address>" for its field)
#   make demo                     build the program, then run it against a private mosquitto on
#                                 127.0.0.1
#   make test                     install what the tests need, then every test tier in three
#                                 builds: plain, AddressSanitizer, ThreadSanitizer (build-test/,
#                                 build-asan/, build-tsan/); fuzz; bench. CI=true: a skip fails
#   make check                    the quick loop while editing: the unit and integration tests
#                                 alone, in the plain tree of `make test` (build-test/)
#   make minimal                  the program alone with GoogleTest hidden, and its e2e case
#   make interop                  the program against mosquitto, aedes, RabbitMQ and ejabberd
#   make bench | make fuzz        the benchmark or the fuzzers alone
#   make clean                    remove the build trees, aedes and the fuzzers' work directory

SHELL := bash
.SHELLFLAGS := -euo pipefail -c
.ONESHELL:
.DEFAULT_GOAL := build

JOBS := $(shell nproc 2>/dev/null || echo 2)
# Only a BROKER or CLIENT_ID given on the command line reaches CMake, and a USERNAME or *_FILE
# given there even when empty; otherwise build/ keeps what it has. The values reach the shell
# through the environment (make exports what its command line sets), so none of their
# characters is taken for the shell's.
BROKER_FLAG := $(if $(BROKER),-DMQTT_BROKER_HOST="$$BROKER") \
  $(if $(CLIENT_ID),-DMQTT_CLIENT_ID="$$CLIENT_ID") \
  $(foreach v,USERNAME CA_FILE CERT_FILE KEY_FILE, \
    $(if $(filter command line,$(origin $(v))),-DMQTT_$(v)="$$$(v)"))
# The password is a secret: never a build value, never on a command line.
ifeq ($(origin PASSWORD),command line)
$(error PASSWORD is never built in: the program reads it when it runs, from the file that \
  MQTT_PASSWORD_FILE names, else from $$CREDENTIALS_DIRECTORY/mqtt-password)
endif
PREFIX := /usr/local
MAINTAINER_FLAG := $(if $(MAINTAINER),-DMQTT_PACKAGE_MAINTAINER='$(MAINTAINER)')
# The tests' trees build TLS in (its tests need it) and keep the defaults of every other build
# value, whatever a tree held before.
TEST_DEFAULTS := -UMQTT_CLIENT_ID -UMQTT_USERNAME -UMQTT_CA_FILE -UMQTT_CERT_FILE -UMQTT_KEY_FILE
# The trees `make test` builds and tests, as DIR:BUILD_TYPE:SANITIZER.
TEST_TREES := build-test:Release: build-asan:RelWithDebInfo:address build-tsan:RelWithDebInfo:thread
# A test with no limit of its own is stopped after this many seconds: a hang fails, never stalls.
TEST_TIMEOUT := 300
# The fuzzers build and keep their findings inside the checkout, beside the other trees.
FUZZ_OUT := $(CURDIR)/fuzz-out

# What the tests need: a command or file that shows it is there, and the package providing it.
TEST_NEEDS := \
  mosquitto:mosquitto \
  mosquitto_pub:mosquitto-clients \
  microsocks:microsocks \
  /usr/include/gtest/gtest.h:libgtest-dev \
  /usr/include/gmock/gmock.h:libgmock-dev \
  /usr/include/openssl/ssl.h:libssl-dev \
  openssl:openssl \
  cmake:cmake \
  clang++:clang \
  /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev \
  valgrind:valgrind \
  ip:iproute2 \
  unshare:util-linux \
  mandoc:mandoc \
  groff:groff-base \
  man:man-db \
  lintian:lintian \
  promtool:prometheus \
  prometheus-node-exporter:prometheus-node-exporter \
  systemd-analyze:systemd \
  dpkg-scanpackages:dpkg-dev \
  strace:strace \
  debootstrap:debootstrap \
  podman:podman \
  runc:runc \
  python3:python3 \
  node:nodejs \
  npm:npm \
  rabbitmq-server:rabbitmq-server \
  ejabberdctl:ejabberd \
  /usr/sbin/nagios4:nagios4-core
# The interop tier's brokers and node, prometheus (for its promtool), the node exporter (the
# recipes tier serves the textfiles through it), the container tier's tools and dpkg-dev (the
# system tier's apt repository) come without the packages they only recommend. Of Nagios the
# monitoring tier needs the daemon alone: nagios4 would add its web interface, and with it Apache
# and PHP.
LEAN_PACKAGES := nodejs npm rabbitmq-server ejabberd prometheus prometheus-node-exporter \
  debootstrap podman runc nagios4-core dpkg-dev
# aedes, the interop tier's broker on node, from npm into the checkout beside the build trees.
AEDES_VERSION := 1.2.0
AEDES_DIR := $(CURDIR)/build-node

.PHONY: build run demo install package test check deps minimal interop bench fuzz clean

# build/ as the command line asks (BROKER, CLIENT_ID), else as it was configured before.
CONFIGURE_BUILD := cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(BROKER_FLAG)

# $(call show_values,TREE): the broker, identifier, user name and TLS files TREE is configured
# with, each with where it came from (never a password: none is built in). A value not given here is the one the tree's cache kept from an earlier run (or the
# default, in a new tree), which is easy to forget: say so.
value_source = $(if $($(1)),$(1) from the $(origin $(1)),$(1) not given: kept in $(2)/CMakeCache.txt)
# The user name and the TLS files count only from the command line (USERNAME is often set in a
# login's environment), and there even when empty.
line_source = $(if $(filter command line,$(origin $(1))),$(1) from the command line,$(1) not \
  given: kept in $(2)/CMakeCache.txt)
define show_values
	for entry in "broker MQTT_BROKER_HOST $(call value_source,BROKER,$(1))" \
	  "identifier MQTT_CLIENT_ID $(call value_source,CLIENT_ID,$(1))" \
	  "user MQTT_USERNAME $(call line_source,USERNAME,$(1))" \
	  "CA-file MQTT_CA_FILE $(call line_source,CA_FILE,$(1))" \
	  "cert-file MQTT_CERT_FILE $(call line_source,CERT_FILE,$(1))" \
	  "key-file MQTT_KEY_FILE $(call line_source,KEY_FILE,$(1))"; do
	  read -r what key source <<<"$$entry"
	  printf '%-10s %s (%s)\n' "$$what" "$$(sed -n "s/^$$key:STRING=//p" $(1)/CMakeCache.txt)" \
	    "$$source"
	done
endef

build:
	$(CONFIGURE_BUILD)
	$(call show_values,build)
	cmake --build build -j$(JOBS)

run: build
	./build/mqtt

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# A tree of its own, so that build/ keeps what `make build` and `make run` were given.
package:
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DMQTT_TESTS=OFF $(BROKER_FLAG) \
	  $(MAINTAINER_FLAG)
	$(call show_values,build-package)
	cmake --build build-package -j$(JOBS)
	# cpack gives the archive's members the umask's modes: 022, as dpkg-buildpackage sets it.
	umask 022
	cpack --config build-package/CPackConfig.cmake -B build-package -D CPACK_OUTPUT_FILE_PREFIX="$(CURDIR)"

# A broker already listening on 127.0.0.1:1883 is used as it is; otherwise a private one runs
# for the length of the demo and is stopped by its pid however the run ends. The recipe ends
# with the smoke test's exit status.
demo:
	@$(CONFIGURE_BUILD)
	cmake --build build -j$(JOBS) --target mqtt
	source tests/e2e/lib.sh
	host=$$(sed -n 's/^MQTT_BROKER_HOST:STRING=//p' build/CMakeCache.txt)
	if [[ $$host != 127.0.0.1 ]]; then
	  echo "build/ is made for the broker at $$host; the demo needs: make build BROKER=127.0.0.1" >&2
	  exit 1
	fi
	if port_open 127.0.0.1 1883; then
	  echo "using the broker already listening on 127.0.0.1:1883"
	  exec ./build/mqtt
	fi
	ensure_mosquitto
	dir=$$(mktemp -d)
	trap 'broker_stop; rm -rf "$$dir"' EXIT
	trap 'exit 130' INT TERM
	broker_start "$$dir"
	echo "started mosquitto on 127.0.0.1:1883 (pid $$BROKER_PID)"
	status=0
	./build/mqtt || status=$$?
	exit $$status

# apt-get only for what is missing, with one `apt-get update` before the first install; then aedes.
deps:
	@missing=()
	for need in $(TEST_NEEDS); do
	  what=$${need%%:*} pkg=$${need##*:}
	  if [[ $$what == /* ]]; then
	    compgen -G "$$what" >/dev/null || missing+=("$$pkg")
	  else
	    PATH=$$PATH:/usr/sbin:/sbin command -v "$$what" >/dev/null || missing+=("$$pkg")
	  fi
	done
	if (($${#missing[@]} > 0)); then
	  if ((EUID != 0)); then
	    echo "the tests need: $${missing[*]}; install with: sudo apt-get install -y $${missing[*]}" >&2
	    exit 1
	  fi
	  full=() lean=()
	  for pkg in "$${missing[@]}"; do
	    if [[ " $(LEAN_PACKAGES) " == *" $$pkg "* ]]; then lean+=("$$pkg"); else full+=("$$pkg"); fi
	  done
	  # No package may start its service on this machine: the tests start their own brokers, each
	  # in a namespace of its own. A policy that is already there stays as it is.
	  policy=/usr/sbin/policy-rc.d
	  if [[ ! -e $$policy ]]; then
	    trap 'rm -f "$$policy"' EXIT
	    printf '#!/bin/sh\nexit 101\n' >"$$policy"
	    chmod 755 "$$policy"
	  fi
	  apt-get update
	  export DEBIAN_FRONTEND=noninteractive
	  (($${#full[@]} == 0)) || apt-get install -y "$${full[@]}"
	  (($${#lean[@]} == 0)) || apt-get install -y --no-install-recommends "$${lean[@]}"
	fi
	# Not installed yet is the usual case on a new machine: no version, not a failure.
	have=$$(sed -n 's/^\s*"version": "\(.*\)",$$/\1/p' \
	  "$(AEDES_DIR)/node_modules/aedes/package.json" 2>/dev/null | head -n 1 || true)
	if [[ $$have != "$(AEDES_VERSION)" ]]; then
	  npm install --prefix "$(AEDES_DIR)" --no-audit --no-fund "aedes@$(AEDES_VERSION)"
	fi

# Plain, then the two sanitizers, each in a tree of its own, so that build/ keeps what the user
# configured; the first tree that fails stops the run. The tests dial the loopback broker and
# expect the default identifier, so every tree is configured for both. With CI set, a test that
# did not run (a tier that skipped) fails the run: it has tested nothing.
test: deps
	@for tree in $(TEST_TREES); do
	  IFS=: read -r dir type sanitize <<<"$$tree"
	  echo "=== $$dir"
	  junit=()
	  [[ -z $${CI:-} ]] || junit=(--output-junit junit.xml)
	  set -x
	  cmake -S . -B "$$dir" -DCMAKE_BUILD_TYPE="$$type" -DMQTT_SANITIZE="$$sanitize" \
	    -DMQTT_BROKER_HOST=127.0.0.1 $(TEST_DEFAULTS) -DMQTT_TLS=ON -DMQTT_TESTS=ON
	  cmake --build "$$dir" -j$(JOBS)
	  (cd "$$dir" && ctest --output-on-failure -j$(JOBS) --timeout $(TEST_TIMEOUT) "$${junit[@]}")
	  { set +x; } 2>/dev/null
	  [[ -z $${CI:-} ]] || python3 .ci/skipped "$$dir/junit.xml"
	done
	$(MAKE) --no-print-directory minimal
	if [[ -f fuzz/run.sh ]]; then
	  echo "=== fuzz"
	  FUZZ_OUT="$(FUZZ_OUT)" FUZZ_SECONDS=60 bash fuzz/run.sh
	fi
	if [[ -f bench/run.sh ]]; then
	  echo "=== bench (one short round; its figures fail nothing, a crash does)"
	  BENCH_QUICK=1 MQTT_BIN="$(CURDIR)/build-test/mqtt" bash bench/run.sh
	fi

# The program built on a machine without GoogleTest, as a new user would: configuring must say
# that the tests are left out and go on, and the binary must pass the normal end-to-end case.
minimal:
	@echo "=== build-minimal (GoogleTest hidden: the program needs only the compiler and CMake)"
	rm -rf build-minimal
	configured=$$(cmake -S . -B build-minimal -DCMAKE_BUILD_TYPE=Release \
	  -DMQTT_BROKER_HOST=127.0.0.1 -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE)
	echo "$$configured"
	grep -q '^-- Tests left out: GoogleTest not found' <<<"$$configured" ||
	  { echo "configuring did not say that the tests are left out" >&2; exit 1; }
	cmake --build build-minimal -j$(JOBS)
	[[ -x build-minimal/mqtt && ! -e build-minimal/unit_tests ]] ||
	  { echo "build-minimal: expected the program and no test binary" >&2; exit 1; }
	tests/e2e/run.sh build-minimal/mqtt normal

# The plain tree that `make test` builds first, configured as there.
CONFIGURE_TEST_TREE := cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DMQTT_SANITIZE= \
  -DMQTT_BROKER_HOST=127.0.0.1 $(TEST_DEFAULTS) -DMQTT_TLS=ON -DMQTT_TESTS=ON

# The edit-compile-test loop: no brokers, no sanitizers, nothing installed; the tiers that need
# more stay with `make test`.
check:
	$(CONFIGURE_TEST_TREE)
	cmake --build build-test -j$(JOBS) --target unit_tests integration_tests
	cd build-test && ctest --output-on-failure -j$(JOBS) --timeout $(TEST_TIMEOUT) -E '^(e2e|package)'

# The interop tier alone, in the plain tree that `make test` builds.
interop: deps
	$(CONFIGURE_TEST_TREE)
	cmake --build build-test -j$(JOBS) --target mqtt mqtt_user
	E2E_USER_BINARY=build-test/mqtt_user tests/e2e/interop.sh build-test/mqtt

bench:
	bash bench/run.sh

fuzz:
	FUZZ_OUT="$(FUZZ_OUT)" bash fuzz/run.sh

clean:
	rm -rf build build-test build-asan build-tsan build-minimal build-package build-node build-bench fuzz-out \
	  mqtt-smoke_*.deb
