BENCH_TARGETS += bench-core

bench-core:
	cmake --build --preset linux -j $(JOBS) --target frame_reader_bench
	$(ROOT)/build/linux/bench/frame_reader_bench --benchmark_color=false

BENCH_TARGETS += bench-batch

bench-batch:
	cmake --build --preset linux -j $(JOBS) --target batch_tracker_bench
	$(ROOT)/build/linux/bench/batch/batch_tracker_bench --benchmark_color=false
