# shellcheck shell=bash
# Shared by start.sh and stop.sh (sourced, not run): a site's processes from
# its site.env, and which of them run. A process counts as running only when
# the pid in its pid file is alive with the process's own working directory,
# so a stale pid file whose number was reused never gets a signal.

# Reads DIR/site.env into the caller's shell; fails without one.
load_site() {
  local dir=$1
  [ -f "$dir/site.env" ] || return 1
  # shellcheck source=/dev/null
  . "$dir/site.env"
  SITE_DIR=$dir  # where it is now, should the site have been moved
}

# The working directory of a PROCESSES entry ("name:subdir", "." the site).
process_dir() {
  local sub=${1#*:}
  if [ "$sub" = . ]; then echo "$SITE_DIR"; else echo "$SITE_DIR/$sub"; fi
}

# Prints the pid of a running entry; status 1 when it does not run.
running_pid() {
  local entry=$1 name=${1%%:*} dir pid cwd
  dir=$(process_dir "$entry")
  [ -f "$dir/$name.pid" ] || return 1
  pid=$(cat "$dir/$name.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  # A zombie or a process of someone else has no readable cwd.
  cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || return 1
  [ "$cwd" = "$(cd "$dir" && pwd -P)" ] || return 1
  echo "$pid"
}

# Whether something listens on a local TCP port (unknown without ss: no).
port_listening() {
  command -v ss >/dev/null || return 1
  [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
}

# The ports the site's processes listen on (every *_PORT of its site.env but
# the one where the socket interface's application listens), one a line.
site_ports() {
  grep -v '^SOCK_OUT_PORT=' "$SITE_DIR/site.env" | sed -n 's/^[A-Z0-9_]*_PORT=//p' | sort -un
}

# Runs a command every 0.1 s until it succeeds, for up to SECONDS.
wait_for() {
  local tenths=$(($1 * 10)) i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Sends SIGTERM to the running ones of the given entries, waits up to GRACE
# seconds for them to end, then SIGKILLs what is left and waits for that;
# status 1 when something still runs.
stop_entries() {
  local grace_seconds=$1 entry pid waited=0
  shift
  local -a pids=() names=()
  for entry in "$@"; do
    if pid=$(running_pid "$entry"); then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
      names+=("$entry")
    fi
  done
  while ((${#pids[@]} > 0)); do
    local -a left=() left_names=()
    local i
    for i in "${!pids[@]}"; do
      if running_pid "${names[$i]}" >/dev/null; then
        left+=("${pids[$i]}")
        left_names+=("${names[$i]}")
      fi
    done
    pids=("${left[@]+"${left[@]}"}")
    names=("${left_names[@]+"${left_names[@]}"}")
    ((${#pids[@]} > 0)) || break
    if ((waited == grace_seconds * 10)); then
      for i in "${!pids[@]}"; do
        echo "site $SITE: ${names[$i]%%:*} (pid ${pids[$i]}) ignored SIGTERM for" \
          "${grace_seconds} s, killed" >&2
        kill -KILL "${pids[$i]}" 2>/dev/null || true
      done
    elif ((waited > grace_seconds * 10 + 50)); then
      return 1  # not even SIGKILL ended them
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# Stops the given entries, giving each GRACE seconds: all but the logger
# first, the logger last (a process whose logger is gone waits for it).
stop_listed() {
  local grace=$1 entry status=0
  shift
  local -a others=() loggers=()
  for entry in "$@"; do
    if [ "${entry%%:*}" = logger ]; then loggers+=("$entry"); else others+=("$entry"); fi
  done
  stop_entries "$grace" "${others[@]+"${others[@]}"}" || status=1
  stop_entries "$grace" "${loggers[@]+"${loggers[@]}"}" || status=1
  return $status
}

# The PROCESSES entries of the given names (all without names), in their
# order; status 1 and the unknown name on standard error for a name that is
# not a process of the site.
select_entries() {
  local name entry found
  if [ $# -eq 0 ]; then
    for entry in $PROCESSES; do echo "$entry"; done
    return 0
  fi
  for name in "$@"; do
    found=0
    for entry in $PROCESSES; do [ "${entry%%:*}" = "$name" ] && found=1; done
    if ((found == 0)); then
      echo "no process $name in site $SITE" >&2
      return 1
    fi
  done
  for entry in $PROCESSES; do
    for name in "$@"; do [ "${entry%%:*}" = "$name" ] && echo "$entry"; done
  done
  return 0
}
