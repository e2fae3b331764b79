# The application module: its tests (screen without a window, and the GUI on a virtual display).
.PHONY: test-app
# (the app tests also run in test-linux; this target is for running them alone)

test-app:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j 2 --target app_page_tests app_gui_tests
	ctest --preset linux -R '^app_'

# The window's figures: GUI upload against orvel-upload, a folder of 1,000 large pictures, a
# grid of 20,000 small pictures scrolled through next to one of 1,000, and the UI thread's
# longest wait while a folder of 50,000 files is listed.
.PHONY: bench-app
BENCH_TARGETS += bench-app

bench-app:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j 2 --target orvel app orvel-sim orvel-upload app-listing-bench
	$(ROOT)/build/linux/bin/app-listing-bench 50000
	bash $(ROOT)/bench/app/gui_bench.sh $(ROOT)/build/linux/bin
