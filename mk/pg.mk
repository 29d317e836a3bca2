# A throwaway PostgreSQL server for the demo (and for trying the library
# on a server), set up with `kalvoio server-setup` (the practice
# "kalvoio"): `make demo-server`, then run what it prints;
# `make demo-server-stop` ends it and removes its directory.
DEMO_PG_DIR ?= /tmp/kalvoio-demo-pg
DEMO_PG_PORT ?= 5432

.PHONY: demo-server demo-server-stop

demo-server: build
	@uri=$$(./$(BUILD)/tests/pg_test_server start $(DEMO_PG_DIR) $(DEMO_PG_PORT)) && \
	  echo "server running in $(DEMO_PG_DIR); the demo on it:" && \
	  echo "  KALVOIO_STORAGE='$$uri' make demo"

demo-server-stop:
	./$(BUILD)/tests/pg_test_server stop $(DEMO_PG_DIR)
