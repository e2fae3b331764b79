# Peer simulators: their tests and the sink throughput figure.
.PHONY: test-sim bench-sim
BENCH_TARGETS += bench-sim

test-sim:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j 2 --target sim_tests orvel-sim
	ctest --preset linux -R '^sim_'

bench-sim:
	cmake --build --preset linux -j 2 --target orvel-sim orvel-sim-sink-sender
	bash $(ROOT)/bench/sim/sink_bench.sh $(ROOT)/build/linux/bin
