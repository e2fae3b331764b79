# Packages as people install them, all into build/dist/: orvel-<version>-x64.msi (wixl), the
# .deb (CPack) and the zip. The MSI, the .deb and the Windows version resources take the version
# from the CMake project. `make test` checks the packages (test-dist).
TEST_TARGETS += test-dist
DIST_DIR := $(ROOT)/build/dist
LINUX_BUILD := $(ROOT)/build/linux
# What the .deb holds, and the simulator its test sends a batch to.
DIST_LINUX_TARGETS := orvel app orvel-upload orvel_package_files orvel-sim

.PHONY: dist dist-deb dist-msi test-dist

dist: dist-deb dist-msi
	@ls -l $(DIST_DIR)

dist-deb:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS) --target $(DIST_LINUX_TARGETS)
	rm -f $(LINUX_BUILD)/package/*.deb
	cd $(LINUX_BUILD) && cpack -G DEB --config CPackConfig.cmake >/dev/null
	mkdir -p $(DIST_DIR)
	rm -f $(DIST_DIR)/orvel_*.deb
	cp $(LINUX_BUILD)/package/orvel_*_amd64.deb $(DIST_DIR)/

# The zip and the MSI hold the same stripped folder.
dist-msi: dist-windows
	mkdir -p $(DIST_DIR)
	rm -f $(DIST_DIR)/orvel-*-x64.msi
	bash $(ROOT)/scripts/dist-msi.sh $(WIN_BUILD) --out-dir $(DIST_DIR)
	cp $(WIN_BUILD)/dist/orvel-windows.zip $(DIST_DIR)/

# The .deb's GUI check needs a display; the MSI's runs in the Windows tests' prefix under one
# Xvfb and wineserver, like test-windows.
test-dist: dist
	xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" bash $(ROOT)/tests/dist/deb_test.sh \
		$(DIST_DIR)/orvel_*_amd64.deb $(LINUX_BUILD)/bin/orvel-sim
	$(WIN_XVFB) bash -c '"$(WINE_RUN)" --prefix "$(WIN_PREFIX)" --serve; \
		bash "$(ROOT)/tests/dist/msi_test.sh" $(DIST_DIR)/orvel-*-x64.msi "$(WIN_BUILD)" "$(WIN_PREFIX)"; \
		rc=$$?; "$(WINE_RUN)" --prefix "$(WIN_PREFIX)" --stop; exit $$rc'
