#!/usr/bin/env bash
# Starts the processes of a site made by pair.sh (all of them, or the ones
# named), in the order of PROCESSES in its site.env: the logger first. Each
# daemon forks; the exit status of the program started is its start-up
# result, and its pid file is waited for. When one does not start, what this
# run started is stopped again and the reason is printed on standard error.
# Prints nothing on success.
#
# Usage: start.sh SITE_DIR [NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=site_procs.sh
. "$here/site_procs.sh"

fail() {
  echo "start.sh: $*" >&2
  exit 1
}

[ $# -ge 1 ] || fail "usage: start.sh SITE_DIR [NAME...]"
[ -d "$1" ] || fail "no site directory $1"
load_site "$(cd "$1" && pwd -P)" || fail "$1 is not a site made by pair.sh (no site.env)"
shift
entries=$(select_entries "$@" 2>&1) || fail "$entries"

for entry in $entries; do
  if pid=$(running_pid "$entry"); then
    fail "site $SITE already runs ${entry%%:*} (pid $pid): stop.sh it first"
  fi
done
# A port taken by someone else would leave a process without its listener
# (an IAP even starts when a partner port is taken).
if [ $# -eq 0 ]; then
  for port in $(site_ports); do
    if port_listening "$port"; then fail "site $SITE: port $port is in use"; fi
  done
fi

# Stops what this run started, then fails with the reason.
started=()
abandon() {
  trap - INT TERM
  stop_listed 15 "${started[@]+"${started[@]}"}" || true
  fail "$@"
}
trap 'abandon "interrupted"' INT TERM

# Nothing when ENTRY runs as it should, else why not.
why_not_started() {
  local entry=$1 name=${1%%:*} var
  if ! wait_for 10 running_pid "$entry"; then
    echo "started but left no live pid file"
    return
  fi
  # An IAP's partner listeners come up after its start-up.
  command -v ss >/dev/null || return 0
  for var in "${name^^}_STD_PORT" "${name^^}_HIPRI_PORT"; do
    [ -n "${!var:-}" ] || continue
    wait_for 10 port_listening "${!var}" || echo "does not listen on ${!var}"
  done
}

for entry in $entries; do
  name=${entry%%:*}
  dir=$(process_dir "$entry")
  rm -f "$dir/$name.pid"
  started+=("$entry")
  # The daemon keeps the standard streams it was given: a file of its own,
  # so a caller that pipes this script's output does not wait for it. The
  # full path shows in ps which site a process belongs to.
  status=0
  (cd "$dir" && exec timeout 60 "$dir/$name" </dev/null >>"$dir/$name.out" 2>&1) || status=$?
  case $status in
    0) reason=$(why_not_started "$entry") ;;
    124) reason="did not finish its start-up within 60 s" ;;
    *) reason="exited with status $status" ;;
  esac
  [ -z "$reason" ] && continue
  details=$(tail -q -n 2 "$dir/$name.out" "$SITE_DIR/velmor.err" 2>/dev/null | tr '\n' ' ' || true)
  abandon "site $SITE: $name $reason; last lines: $details"
done
