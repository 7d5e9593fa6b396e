# Ostrale: a thin wrapper around CMake + Ninja.
BUILD   ?= build
ASAN    ?= build-asan
PREFIX  ?= /usr/local
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build asan test demo bench bench-quick install deb clean

all: build

deps:
	@./scripts/install-deps

build:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

asan:
	@test -f $(ASAN)/build.ninja || cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOST_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN) -j $(JOBS)

test: deps build asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

demo: deps build
	@./scripts/demo $(BUILD)

bench: deps build
	@./scripts/bench $(BUILD)

# The benches not bound by a simulated line's rate, in about two minutes.
QUICK_BENCHES = bench_port_throughput bench_vt_throughput bench_talk_throughput bench_talk_idle bench_xymodem
bench-quick:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) -t $(QUICK_BENCHES) ostterm linesim
	@./scripts/bench-quick $(BUILD)

# DESTDIR=<folder> stages the install there; nothing is written outside DESTDIR/PREFIX.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package (CPack) in $(BUILD)/.
deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN)
