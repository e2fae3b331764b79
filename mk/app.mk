# The application module: its tests (screen without a window, and the GUI on a virtual display).
.PHONY: test-app
TEST_TARGETS += test-app

test-app:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j 2 --target app_page_tests app_gui_tests
	ctest --preset linux -R '^app_'
