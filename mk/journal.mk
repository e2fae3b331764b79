.PHONY: bench-journal
BENCH_TARGETS += bench-journal

bench-journal:
	cmake --build --preset linux -j $(JOBS) --target journal-bench
	$(ROOT)/build/linux/bin/journal-bench 50000
