# The many-process benchmark: 1 to 16 processes on one claim file
# (bench/mp_scale/run; settings MP_N, MP_PROCS, MP_SECONDS, MP_ROUNDS).
.PHONY: bench-mp
bench-mp: build
	bench/mp_scale/run $(BUILD)

# Many practices on one server: 50 practices x 4 programs and 1 x 4 as the
# reference (bench/practices.cc; settings PR_PRACTICES, PR_PROGRAMS,
# PR_RECORDS, PR_CALLS, PR_SECONDS, PR_ROUNDS).
.PHONY: bench-practices
bench-practices: build
	./$(BUILD)/bench/practices
