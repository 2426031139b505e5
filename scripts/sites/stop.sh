#!/usr/bin/env bash
# Stops the processes of a site made by pair.sh (all of them, or the ones
# named): SIGTERM by pid to all but the logger, then to the logger; a process
# still there after the grace period gets SIGKILL (and a line on standard
# error). Removes nothing; safe to run again or on a site that is not running.
#
# Usage: stop.sh SITE_DIR [GRACE_SECONDS] [NAME...]   (grace 15 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=site_procs.sh
. "$here/site_procs.sh"

fail() {
  echo "stop.sh: $*" >&2
  exit 1
}

[ $# -ge 1 ] || fail "usage: stop.sh SITE_DIR [GRACE_SECONDS] [NAME...]"
[ -d "$1" ] || fail "no site directory $1"
load_site "$(cd "$1" && pwd -P)" || fail "$1 is not a site made by pair.sh (no site.env)"
shift
grace=15
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  grace=$1
  shift
fi
entries=$(select_entries "$@" 2>&1) || fail "$entries"
# shellcheck disable=SC2086 # one entry a word
stop_listed "$grace" $entries || fail "site $SITE: a process outlived SIGKILL"
