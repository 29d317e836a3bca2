#!/bin/sh
# A throwaway PostgreSQL server for the tests, on TCP loopback only, that
# Windows programs under wine reach as a workstation reaches the practice's
# server:
#
#   pg_server.sh start DIR   starts it; DIR receives "port", the certificate
#                            that signed the server's ("root.crt") and one
#                            that did not ("other.crt")
#   pg_server.sh stop DIR    stops it and removes its cluster
#
# The cluster lives in a fresh directory under /tmp (run as root, it is the
# postgres user's, since the server refuses to run as root). Its one user is
# "kalvoio" with the password "kalvoio-test", required (scram-sha-256) on
# 127.0.0.1; TLS is on, with a certificate for 127.0.0.1. Nothing is synced:
# the cluster is gone after the run.
set -eu

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

as_server() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop() {
  [ -f "$dir/cluster" ] || return 0
  cluster=$(cat "$dir/cluster")
  case $cluster in /tmp/kalvoio-pg.*) ;; *) echo "pg_server: odd cluster path" >&2; exit 1;; esac
  if [ -f "$cluster/data/postmaster.pid" ]; then
    as_server "$(cat "$dir/bindir")/pg_ctl" -D "$cluster/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$cluster"
  rm -f "$dir/cluster" "$dir/port"
}

case $cmd in
  stop) stop; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac

stop  # a server a previous run left behind
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "pg_server: no PostgreSQL server installed (make deps installs postgresql-15)" >&2
  exit 1
fi
echo "$bindir" > "$dir/bindir"
cluster=$(mktemp -d /tmp/kalvoio-pg.XXXXXX)
echo "$cluster" > "$dir/cluster"
chmod 755 "$cluster"

# The server's certificate (127.0.0.1 by address) and a stranger's.
for name in server other; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$cluster/$name.key" -out "$cluster/$name.crt" >/dev/null 2>&1
done
chmod 600 "$cluster/server.key"
echo kalvoio-test > "$cluster/pwfile"
[ "$(id -u)" = 0 ] && chown -R postgres "$cluster"

as_server "$bindir/initdb" -D "$cluster/data" -U kalvoio --pwfile="$cluster/pwfile" \
  --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-sync \
  >"$cluster/initdb.log" 2>&1 || { cat "$cluster/initdb.log" >&2; stop; exit 1; }
cat >> "$cluster/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$cluster'
ssl = on
ssl_cert_file = '$cluster/server.crt'
ssl_key_file = '$cluster/server.key'
fsync = off
synchronous_commit = off
CONF

# A free port: the server is tried on a few until one binds.
tries=0
while :; do
  port=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 30000 ))
  if as_server "$bindir/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" \
       -o "-p $port" -w -t 60 start >/dev/null 2>&1; then
    break
  fi
  tries=$((tries + 1))
  if [ $tries -ge 10 ]; then
    cat "$cluster/server.log" >&2 || true
    stop
    echo "pg_server: the server did not start" >&2
    exit 1
  fi
done
cp "$cluster/server.crt" "$dir/root.crt"
cp "$cluster/other.crt" "$dir/other.crt"
echo "$port" > "$dir/port"
echo "pg_server: PostgreSQL on 127.0.0.1:$port (cluster $cluster)"
