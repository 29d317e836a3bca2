# The many-process benchmark: 1 to 16 processes on one claim file
# (bench/mp_scale/run; settings MP_N, MP_PROCS, MP_SECONDS, MP_ROUNDS).
.PHONY: bench-mp
bench-mp: build
	bench/mp_scale/run $(BUILD)
