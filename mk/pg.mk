# A throwaway PostgreSQL server for the demo (and for trying the library
# on a server), set up with `kalvoio server-setup` (the practice
# "kalvoio"): `make demo-server`, then run what it prints;
# `make demo-server-stop` ends it and removes its directory. A server
# already running there is kept as it is (with every file copied to it):
# a second `make demo-server` says so and prints the same line.
DEMO_PG_DIR ?= /tmp/kalvoio-demo-pg
DEMO_PG_PORT ?= 5432

.PHONY: demo-server demo-server-stop

demo-server: build
	@if /usr/lib/postgresql/15/bin/pg_isready -q -h $(DEMO_PG_DIR) -p $(DEMO_PG_PORT) 2>/dev/null; then \
	  echo "server already running in $(DEMO_PG_DIR): kept as it is, with its files"; \
	  echo "(make demo-server-stop ends it and removes them); the demo on it:"; \
	  echo "  KALVOIO_STORAGE='postgresql://kalvoio_app@/kalvoio?host=$(DEMO_PG_DIR)&port=$(DEMO_PG_PORT)' make demo"; \
	else \
	  uri=$$(./$(BUILD)/tests/pg_test_server start $(DEMO_PG_DIR) $(DEMO_PG_PORT)) && \
	  echo "server running in $(DEMO_PG_DIR); the demo on it:" && \
	  echo "  KALVOIO_STORAGE='$$uri' make demo"; \
	fi

demo-server-stop:
	./$(BUILD)/tests/pg_test_server stop $(DEMO_PG_DIR)

# The takeover, shown: a monitor and two servers (pg_auto_failover) in
# DEMO_HA_DIR, four programs on them, the primary killed, the secondary
# promoted, the programs going on, the old primary back as the secondary;
# then everything stops and the directory goes. DEMO_HA_TIMINGS=defaults
# keeps pg_auto_failover's own health-check timings (a takeover of about
# 50 s instead of about 16 s).
DEMO_HA_DIR ?= /tmp/kalvoio-demo-ha
DEMO_HA_TIMINGS ?=

.PHONY: demo-ha

demo-ha: build
	./$(BUILD)/tests/pg_test_ha ./$(BUILD)/tests/pg_ha_program \
	  ./$(BUILD)/tools/kalvoio $(DEMO_HA_DIR) $(DEMO_HA_TIMINGS)
