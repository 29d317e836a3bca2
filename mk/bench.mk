# The many-process benchmark: 1 to 16 processes on one claim file
# (bench/mp_scale/run; settings MP_N, MP_PROCS, MP_SECONDS, MP_ROUNDS).
.PHONY: bench-mp
bench-mp: build
	bench/mp_scale/run $(BUILD)

# Calls of the server storage over a link with delay between two network
# namespaces, beside bare libpq doing the same statements, and the same on
# loopback (bench/pg_latency.cc; settings LAT_N, LAT_ROUNDS, LAT_DELAY_MS).
# Needs root; VDE's switch and wirefilter make the delay (no netem here).
LATENCY_PACKAGES := vde-switch vde-wirefilter iproute2
.PHONY: bench-latency bench-latency-deps
bench-latency-deps:
	@missing=""; for p in $(LATENCY_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

bench-latency: build bench-latency-deps
	./$(BUILD)/bench/pg_latency $(LAT_N)

# Many practices on one server: 50 practices x 4 programs and 1 x 4 as the
# reference (bench/practices.cc; settings PR_PRACTICES, PR_PROGRAMS,
# PR_RECORDS, PR_CALLS, PR_SECONDS, PR_ROUNDS).
.PHONY: bench-practices
bench-practices: build
	./$(BUILD)/bench/practices
