#!/usr/bin/env bash
# The suite doing its job on one machine: installs what is missing, builds the
# programs, lays out two sites that trade with each other (scripts/sites/) in
# a scratch directory, starts both, has site A send three X12 documents to B
# and B one to A through their directory interfaces, waits until each is
# delivered and its receipt is back, and prints a table and where everything
# is. The sites stay up; `scripts/demo.sh stop` stops them.
#
#   VELMOR_DEMO_DIR   where the sites go (default ${TMPDIR:-/tmp}/velmor-demo)
#   VELMOR_BUILD_DIR  the build directory (default build/ of the checkout)
#   VELMOR_DEMO_BIN   a directory of built programs: skips installing and building
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sites=$here/scripts/sites
demo=${VELMOR_DEMO_DIR:-${TMPDIR:-/tmp}/velmor-demo}

stop_demo() {
  local site status=0
  for site in A B; do
    if [ -f "$demo/$site/site.env" ]; then "$sites/stop.sh" "$demo/$site" || status=1; fi
  done
  return $status
}

case "${1:-}" in
  stop)
    stop_demo
    echo "demo sites stopped"
    exit 0
    ;;
  "") ;;
  *)
    echo "usage: scripts/demo.sh [stop]" >&2
    exit 2
    ;;
esac

if [ -n "${VELMOR_DEMO_BIN:-}" ]; then
  bin=$VELMOR_DEMO_BIN
else
  build=${VELMOR_BUILD_DIR:-$here/build}
  "$here/scripts/install-deps.sh"
  # Only the programs: the tests are scripts/test.sh's business.
  cmake -S "$here" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target logger client server iap dirinter sockinter segpeek
  bin=$build/bin
fi

# A previous demo goes first; anything else at that path is left alone.
stop_demo
if [ -e "$demo" ] && [ ! -f "$demo/A/site.env" ] && [ -n "$(ls -A "$demo" 2>/dev/null)" ]; then
  echo "demo.sh: $demo exists and is not a demo; set VELMOR_DEMO_DIR elsewhere" >&2
  exit 1
fi
rm -rf "$demo"

# Two blocks of 32 free ports below the range the process tests take (9024 on).
port_busy() { command -v ss >/dev/null && [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]; }
block_free() {
  local p
  for ((p = 8000 + $1; p < 8000 + $1 + 32; p++)); do
    if port_busy $p; then return 1; fi
  done
}
clusters=()
for ((c = 0; c + 32 <= 1024 && ${#clusters[@]} < 2; c += 32)); do
  if block_free $c; then clusters+=("$c"); fi
done
if ((${#clusters[@]} < 2)); then
  echo "demo.sh: no two free blocks of 32 ports between 8000 and 9023" >&2
  exit 1
fi

# From here on a failure or an interrupt stops whatever was started.
finished=0
on_exit() {
  if ((finished == 0)); then
    echo "demo.sh: did not finish; stopping the demo sites" >&2
    stop_demo || true
  fi
}
trap on_exit EXIT
trap 'exit 130' INT TERM

echo "Laying out sites A and B in $demo (clusters ${clusters[0]} and ${clusters[1]})"
"$sites/pair.sh" "$demo" "$bin" "${clusters[0]}" "${clusters[1]}"
for site in A B; do
  "$sites/start.sh" "$demo/$site"
  echo "Site $site running: $(sed -n 's/^PROCESSES="\(.*\)"/\1/p' "$demo/$site/site.env" |
    sed 's/:[^ ]*//g')"
done

# A variable of a site's site.env.
site_var() { sed -n "s/^$2=//p" "$demo/$1/site.env"; }
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
short_kind() {
  case $1 in
    *NO_RECEIPT) echo none ;;
    BASIC_*) echo basic ;;
    INTEGRITY_*) echo integrity ;;
    SIGNED_*) echo signed ;;
  esac
}

# The documents: sample file, sending site, road (scripts/sites/README.md).
docs=(
  "a2b-850-purchase-order.edi A 2SIGNED"
  "a2b-810-invoice.hpr A 2HIGH"
  "a2b-997-acknowledgment.edi A 3BASIC"
  "b2a-997-acknowledgment.hpr B 3HIGH"
)
declare -a file from to road isa pending started state ms
for i in "${!docs[@]}"; do
  read -r f s r <<<"${docs[$i]}"
  file[i]=$f from[i]=$s road[i]=$r
  to[i]=$(site_var "${from[$i]}" PARTNER)
  sample=$sites/samples/${file[$i]}
  # The transaction logs show the first 104 characters of the ISA line.
  isa[i]=$(head -c 104 "$sample")
  pending[i]=$(site_var "${from[$i]}" PENDING_DIR)/$(site_var "${from[$i]}" \
    "ROAD_${road[$i]}_PARTNER_ID")_${isa[$i]:90:9}.recpt
  state[i]=""
done

# Written beside the input directory and renamed into it, so the interface
# never takes half a file.
for i in "${!docs[@]}"; do
  dir=$(site_var "${from[$i]}" DIR_DIR)
  cp "$sites/samples/${file[$i]}" "$dir/${file[$i]}.part"
  started[i]=$(now_ms)
  mv "$dir/${file[$i]}.part" "$dir/in_dir/${file[$i]}"
done
echo "Dropped ${#docs[@]} documents into the directory interfaces' in_dir; waiting for delivery and receipts"

# The status of the last transaction-log line of LOG about ISA line ISA.
logged_status() { { grep -F -- "$2" "$1" 2>/dev/null || true; } | tail -n 1 | cut -d'|' -f6; }
delivered() {
  local out
  for out in "$(site_var "${to[$1]}" DIR_OUT)"/*; do
    if [ -f "$out" ] && cmp -s "$out" "$sites/samples/${file[$1]}"; then return 0; fi
  done
  return 1
}
# Sets state[i] once document i has come to an end.
settle() {
  local i=$1 in status receipt
  in=$(site_var "${from[$i]}" DIR_IN)/${file[$i]}
  receipt=$(site_var "${from[$i]}" "ROAD_${road[$i]}_RECEIPT")
  if [ -e "$in.failed" ]; then
    # The transaction log line may follow the rename.
    status=$(logged_status "$(site_var "${from[$i]}" DIR_DIR)/client_trans.log" "${isa[$i]}")
    [ -n "$status" ] && state[i]="failed, status $status"
  elif [ -e "$in.sent" ] && delivered "$i"; then
    status=$(logged_status "$(site_var "${from[$i]}" LOGGER_DIR)/rec_inc_trans.log" "${isa[$i]}")
    if [ "$receipt" = NO_RECEIPT ]; then
      state[i]="delivered"
    elif [ -n "$status" ] && [ "$status" != 0 ]; then
      state[i]="delivered, receipt refused ($status)"
    elif [ ! -e "${pending[$i]}" ]; then
      state[i]="delivered + receipt matched"
    fi
  fi
  if [ -n "${state[$i]}" ]; then ms[i]=$(($(now_ms) - started[i])); fi
}
# What document i has reached when it did not come to an end in time.
progress() {
  local i=$1 in
  in=$(site_var "${from[$i]}" DIR_IN)/${file[$i]}
  if [ -e "$in" ]; then
    echo "not taken"
  elif [ -e "$in.failed" ]; then
    echo "failed"
  elif [ ! -e "$in.sent" ]; then
    echo "prepared, no report"
  elif ! delivered "$i"; then
    echo "sent, not delivered"
  else
    echo "delivered, receipt pending"
  fi
}

deadline=$(($(now_ms) + 30000))
while :; do
  left=0
  for i in "${!docs[@]}"; do
    [ -n "${state[$i]}" ] && continue
    settle "$i"
    [ -n "${state[$i]}" ] || left=$((left + 1))
  done
  ((left > 0 && $(now_ms) < deadline)) || break
  sleep 0.02
done

echo
printf '%-22s %-7s %-9s %-5s %-8s %-9s %-9s %-30s %6s\n' Document From-to Road Issue Priority \
  Message Receipt State ms
all_done=1
for i in "${!docs[@]}"; do
  kind=$(grep -o 'ST\*[0-9]*' "$sites/samples/${file[$i]}" | head -n 1 | cut -c4-)
  case $kind in
    850) name="850 purchase order" ;;
    810) name="810 invoice" ;;
    997) name="997 acknowledgment" ;;
    *) name=$kind ;;
  esac
  priority=standard
  [ "$(site_var "${from[$i]}" "ROAD_${road[$i]}_PRIORITY")" = 1 ] && priority=high
  if [ -z "${state[$i]}" ]; then
    state[i]="$(progress "$i")"
    ms[i]=-
  fi
  case ${state[$i]} in
    delivered | "delivered + receipt matched") ;;
    *) all_done=0 ;;
  esac
  printf '%-22s %-7s %-9s %-5s %-8s %-9s %-9s %-30s %6s\n' "$name" "${from[$i]} -> ${to[$i]}" \
    "${road[$i]}" "$(site_var "${from[$i]}" "ROAD_${road[$i]}_ISSUE")" "$priority" \
    "$(short_kind "$(site_var "${from[$i]}" "ROAD_${road[$i]}_MESSAGE")")" \
    "$(short_kind "$(site_var "${from[$i]}" "ROAD_${road[$i]}_RECEIPT")")" "${state[$i]}" \
    "${ms[$i]}"
done
echo "(ms: from the drop into in_dir until the document was in the partner's out_dir and its"
echo " receipt had removed the sender's pending_receipts/ file)"
if ((all_done == 0)); then
  echo "Not every document got through: see velmor.err and velmor.alert of both sites."
fi

echo
echo "The sites stay up. Where things are:"
for site in A B; do
  cat <<WHERE
  site $site: $demo/$site  (ports $(site_var $site PORT_FIRST)-$(site_var $site PORT_LAST))
    logs:              $site/velmor.log  velmor.err  velmor.alert
    transaction logs:  $site/logger/*_trans.log  $site/dirorders/client_trans.log
    documents to send: drop NAME.edi (NAME.hpr: high priority) into $site/dirorders/in_dir/
                       (write it under another name first); it becomes .sent or .failed
    received:          $site/dirorders/out_dir/
    pending receipts:  $site/pending_receipts/
    configuration:     $site/velmor.conf  $site/tpartner.conf  (roads: scripts/sites/README.md)
WHERE
done
echo "Stop both sites with: scripts/demo.sh stop"
finished=1
((all_done == 1))
