#!/usr/bin/env bash
# The suite's main job for now: installs what is missing, builds, lays out a
# sample installation under a scratch directory and starts the logger there,
# then shows where its logs are. Stop it with: scripts/demo.sh stop
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
demo=${VELMOR_DEMO_DIR:-${TMPDIR:-/tmp}/velmor-demo}

stop_demo() {
  local pidfile=$demo/site/logger/logger.pid
  if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    kill -TERM "$(cat "$pidfile")"
    echo "logger stopped"
  fi
}

if [ "${1:-}" = stop ]; then
  stop_demo
  exit 0
fi

"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build"

# A cluster number whose logger port is free, so the demo never collides with
# a running installation.
port_busy() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
cluster=0
while port_busy $((8000 + cluster)); do cluster=$((cluster + 100)); done

stop_demo
rm -rf "$demo"
mkdir -p "$demo/site/logger"
cd "$demo/site"
cat > velmor.conf <<CONF
# Sample installation: one logger. Every process of a site lists itself in
# process_names and has a section of its own.
[default]
process_names = logger
clusternum = $cluster

[logger]
process_type = LOGGER_PROCESS
CONF
mkdir -p logger/to_remote_failed_messages logger/from_remote_failed_messages logger/invalid_messages
ln -sf "$here/build/bin/logger" logger/logger

# The daemon keeps its standard streams: send them to a file so that the
# script's own output can be piped without waiting for the daemon.
(cd logger && ./logger -c ../velmor.conf >logger.out 2>&1 </dev/null)
for _ in $(seq 50); do [ -s logger/logger.pid ] && break; sleep 0.1; done
cat logger/logger.out

cat <<MSG

Velmor logger running (pid $(cat logger/logger.pid)) on 127.0.0.1:$((8000 + cluster)).
  installation:      $demo/site
  log file:          $demo/site/velmor.log
  error log:         $demo/site/velmor.err
  standard output:   $demo/site/logger/logger.out
  alert file:        $demo/site/velmor.alert
  transaction logs:  $demo/site/logger/*_trans.log
  failed messages:   $demo/site/logger/{to_remote_failed,from_remote_failed,invalid}_messages/
Stop it with: $here/scripts/demo.sh stop
MSG
