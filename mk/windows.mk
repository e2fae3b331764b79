# Windows cross build: orvel.exe and its tests, built with mingw-w64 and run under wine on a
# virtual display (one Xvfb, one wineserver for the whole test run).
TEST_TARGETS += test-windows
WIN_BUILD := $(ROOT)/build/windows
WIN_PREFIX := $(WIN_BUILD)/wineprefix
WINE_RUN := $(ROOT)/scripts/wine-run.sh
# Large enough for a 1920 x 1080 window at 144 DPI; -noreset: the display would otherwise reset when
# its last client leaves and refuse a client that arrives meanwhile.
WIN_XVFB := xvfb-run -a -s "-screen 0 3840x2160x24 -noreset"

BENCH_TARGETS += bench-windows-raster

.PHONY: build-windows test-windows dist-windows bench-windows-raster

build-windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

# The upload test runs orvel-upload.exe against the Linux simulators: built here when the linux
# preset is configured (`make test` builds it first); the test skips, saying so, without it.
test-windows: build-windows
	@if [ -f $(ROOT)/build/linux/CMakeCache.txt ]; then \
		cmake --build --preset linux -j $(JOBS) --target orvel-sim; fi
	$(WIN_XVFB) bash -c '"$(WINE_RUN)" --prefix "$(WIN_PREFIX)" --serve; \
		ctest --preset windows -j $(JOBS); rc=$$?; \
		"$(WINE_RUN)" --prefix "$(WIN_PREFIX)" --stop; exit $$rc'

# build/windows/dist/orvel-windows.zip: orvel.exe, the engine and plug-in DLLs, the compiler's
# runtime DLLs and data\.
dist-windows: build-windows
	bash $(ROOT)/scripts/dist-windows.sh $(WIN_BUILD)

# The Windows view's CPU rasteriser on a frame of the upload screen (built natively).
bench-windows-raster:
	cmake --build --preset linux -j $(JOBS) --target raster_bench
	$(ROOT)/build/linux/bin/raster_bench
