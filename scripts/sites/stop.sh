#!/usr/bin/env bash
# Stops every process of a site made by pair.sh: SIGTERM by pid to all but the
# logger, then to the logger; a process still there after the grace period
# gets SIGKILL (and a line on standard error). Removes nothing; safe to run
# again or on a site that is not running.
#
# Usage: stop.sh SITE_DIR [GRACE_SECONDS]   (default 15)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=site_procs.sh
. "$here/site_procs.sh"

fail() {
  echo "stop.sh: $*" >&2
  exit 1
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then fail "usage: stop.sh SITE_DIR [GRACE_SECONDS]"; fi
grace=${2:-15}
[[ $grace =~ ^[0-9]+$ ]] || fail "grace is not a number of seconds: $grace"
[ -d "$1" ] || fail "no site directory $1"
load_site "$(cd "$1" && pwd -P)" || fail "$1 is not a site made by pair.sh (no site.env)"
stop_site "$grace" || fail "site $SITE: a process outlived SIGKILL"
