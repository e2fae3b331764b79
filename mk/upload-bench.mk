# End-to-end tests of orvel-upload against the simulators, and the upload benchmarks.
.PHONY: test-e2e bench-upload
BENCH_TARGETS += bench-upload

test-e2e:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j 2 --target e2e_tests
	ctest --preset linux -R '^e2e_'

bench-upload:
	cmake --build --preset linux -j 2 --target orvel-upload orvel-sim orvel-sim-sink-sender orvel-upload-start-bench
	bash $(ROOT)/bench/upload/upload_bench.sh $(ROOT)/build/linux/bin $(ROOT)/build/linux/bench-upload
