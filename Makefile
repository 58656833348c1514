# The two commands a newcomer runs, and the builds CI adds.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test soak demo asan tsan windows fuzz clean

all: build

deps:
	@scripts/install-deps.sh linux

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The soak (label soak) runs on its own: make soak [PRESET=asan|tsan].
test: build
	@ctest --preset $(PRESET) -j $(JOBS) -LE soak

soak: build
	@ctest --preset $(PRESET) -L soak -V

# The demo builds what it runs (the driver, iohost, plcsim, mkproject and what they link), runs
# iohost's demo, and leaves the README's sample project in build/<preset>/plant.
DEMO_TARGETS = ADS iohost plcsim mkproject
demo: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target $(DEMO_TARGETS)
	@build/$(PRESET)/bin/iohost demo
	@build/$(PRESET)/bin/mkproject --force tools/iohost/samples/plant.txt build/$(PRESET)/plant
	@echo "The README's examples run against it with the PLC simulator started as the README says."

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

# ADS.DLL is checked once the driver folder builds it; the pass figures under Wine come last.
windows:
	@scripts/install-deps.sh windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)
	@if [ -f driver/CMakeLists.txt ]; then scripts/check-windows-dll.sh build/windows/bin/ADS.DLL; \
	 else echo "windows: no driver folder yet, ADS.DLL not checked"; fi
	@ctest --preset windows -j $(JOBS)
	@echo "pass_bench under Wine (a figure, not a test):"
	@cmake/wine-run.sh $(CURDIR)/build/windows build/windows/bin/pass_bench.exe

# Builds the fuzz targets and runs each for FUZZ_SECONDS, JOBS at a time.
FUZZ_SECONDS ?= 30
fuzz:
	@scripts/install-deps.sh extra
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz.sh $(FUZZ_SECONDS) $(JOBS)

clean:
	@rm -rf build
