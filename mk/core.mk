BENCH_TARGETS += bench-core

bench-core:
	cmake --build --preset linux -j $(JOBS) --target frame_reader_bench
	$(ROOT)/build/linux/bench/frame_reader_bench --benchmark_color=false
