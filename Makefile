# The two commands a newcomer runs, and the builds CI adds.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo asan tsan windows clean

all: build

deps:
	@scripts/install-deps.sh linux

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

demo: build
	@build/$(PRESET)/bin/iohost demo

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

windows:
	@scripts/install-deps.sh windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)
	@scripts/check-windows-dll.sh build/windows/bin/ADS.DLL
	@ctest --preset windows -j $(JOBS)

clean:
	@rm -rf build
