# The two commands a newcomer runs, and the builds CI adds.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test soak demo asan tsan windows fuzz clean

all: build

deps:
	@scripts/install-deps.sh linux

# A preset is configured once; the build itself picks up later changes of the CMake files.
configure_once = [ -f build/$(1)/build.ninja ] || cmake --preset $(1) >/dev/null

configure: deps
	@$(call configure_once,$(PRESET))

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The soak (label soak) runs on its own: make soak [PRESET=asan|tsan] [SOAK_SECONDS=n], n at
# most the build's ADS_SOAK_SECONDS (its ctest time-out follows that).
test: build
	@ctest --preset $(PRESET) -j $(JOBS) -LE soak

soak: build
	@$(if $(SOAK_SECONDS),ADS_SOAK_SECONDS=$(SOAK_SECONDS)) ctest --preset $(PRESET) -L soak -V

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
	@$(call configure_once,windows)
	@cmake --build --preset windows -j $(JOBS)
	@if [ -f driver/CMakeLists.txt ]; then scripts/check-windows-dll.sh build/windows/bin/ADS.DLL; \
	 else echo "windows: no driver folder yet, ADS.DLL not checked"; fi
	@ctest --preset windows -j $(JOBS)
	@echo "pass_bench under Wine (a figure, not a test):"
	@cmake/wine-run.sh $(CURDIR)/build/windows build/windows/bin/pass_bench.exe

# Builds the fuzz targets and runs them all within FUZZ_SECONDS of wall time, JOBS at a time: each
# target gets its share, FUZZ_SECONDS x JOBS / targets.
FUZZ_SECONDS ?= 120
fuzz:
	@scripts/install-deps.sh extra
	@$(call configure_once,fuzz)
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz.sh $(FUZZ_SECONDS) $(JOBS)

clean:
	@rm -rf build
