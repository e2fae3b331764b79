# Windows cross build: orvel.exe and its tests, built with mingw-w64 and run under wine on a
# virtual display (one Xvfb, one wineserver for the whole test run).
TEST_TARGETS += test-windows
WIN_BUILD := $(ROOT)/build/windows
WIN_PREFIX := $(WIN_BUILD)/wineprefix
WINE_RUN := $(ROOT)/scripts/wine-run.sh
# Large enough for a 1920 x 1080 window at 144 DPI.
WIN_XVFB := xvfb-run -a -s "-screen 0 3840x2160x24"

.PHONY: build-windows test-windows dist-windows

build-windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

test-windows: build-windows
	$(WIN_XVFB) bash -c '"$(WINE_RUN)" --prefix "$(WIN_PREFIX)" --serve; \
		ctest --preset windows -j $(JOBS); rc=$$?; \
		"$(WINE_RUN)" --prefix "$(WIN_PREFIX)" --stop; exit $$rc'

# build/windows/dist/orvel-windows.zip: orvel.exe, the engine and plug-in DLLs, the compiler's
# runtime DLLs and data\.
dist-windows: build-windows
	bash $(ROOT)/scripts/dist-windows.sh $(WIN_BUILD)
