#!/usr/bin/env bash
# Lays out two complete sites, A and B, that trade with each other: a demo CA
# and one certificate per site, each site's velmor.conf and tpartner.conf, the
# working directories every process checks for, and a link per process to the
# built programs. Nothing is started (start.sh does that).
#
# Usage: pair.sh ROOT BIN CLUSTER_A CLUSTER_B
#   ROOT       new or empty directory; gets pki/, A/ and B/
#   BIN        directory holding logger client server iap dirinter sockinter
#   CLUSTER_X  cluster number of site X: its ports are 8000+CLUSTER_X ...
#              8000+CLUSTER_X+31 (the two blocks must not overlap)
# Prints nothing on success; on failure one line on standard error and a
# non-zero status.
set -euo pipefail

fail() {
  echo "pair.sh: $*" >&2
  exit 1
}

[ $# -eq 4 ] || fail "usage: pair.sh ROOT BIN CLUSTER_A CLUSTER_B"
root=$1
bin=$2
declare -A cluster=([A]=$3 [B]=$4)

readonly port_span=32
for site in A B; do
  c=${cluster[$site]}
  [[ $c =~ ^[0-9]+$ ]] || fail "cluster number of site $site is not a number: $c"
  ((8000 + c + port_span - 1 <= 65535)) || fail "cluster $c of site $site puts ports above 65535"
done
a=${cluster[A]} b=${cluster[B]}
((a + port_span <= b || b + port_span <= a)) || fail "the port blocks of clusters $a and $b overlap"

# The paths end up unquoted in site.env and in OpenSSL CONF files, where
# blanks, quotes and '$' would change their meaning.
safe_path='^[A-Za-z0-9._/+-]+$'
[[ $root =~ $safe_path ]] || fail "ROOT may hold only letters, digits and . _ / + -: $root"
[ -d "$bin" ] || fail "no program directory $bin"
bin=$(cd "$bin" && pwd -P)
[[ $bin =~ $safe_path ]] || fail "BIN may hold only letters, digits and . _ / + -: $bin"
for program in logger client server iap dirinter sockinter; do
  [ -x "$bin/$program" ] || fail "no program $bin/$program"
done
command -v openssl >/dev/null || fail "the openssl command is needed to make the certificates"
if [ -e "$root" ] && { [ ! -d "$root" ] || [ -n "$(ls -A "$root")" ]; }; then
  fail "ROOT exists and is not an empty directory: $root"
fi
mkdir -p "$root"
root=$(cd "$root" && pwd -P)

# ---- Certificates ---------------------------------------------------------------
# A demo CA and one certificate per site (RSA-2048, SHA-256), usable both as
# TLS client and server: an IAP presents the same certificate either way.
declare -A cn=([A]=velmor-site-a [B]=velmor-site-b)
pki=$root/pki
mkdir -p "$pki"
openssl_quiet() {
  local out
  out=$(openssl "$@" 2>&1) || fail "openssl $1 failed: $(echo "$out" | tail -n 1)"
}
cat >"$pki/extensions.cnf" <<'EXT'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[site]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EXT
openssl_quiet req -x509 -newkey rsa:2048 -sha256 -nodes -days 3650 \
  -subj "/C=US/O=Velmor Demo/CN=Velmor Demo CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" \
  -config "$pki/extensions.cnf" -extensions ca
serial=1
for site in A B; do
  openssl_quiet req -new -newkey rsa:2048 -sha256 -nodes -subj "/C=US/O=Velmor Demo/CN=${cn[$site]}" \
    -keyout "$pki/site$site.key" -out "$pki/site$site.csr"
  openssl_quiet x509 -req -in "$pki/site$site.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -set_serial $((serial++)) -days 825 -sha256 -extfile "$pki/extensions.cnf" -extensions site \
    -out "$pki/site$site.pem"
  rm -f "$pki/site$site.csr"
done
chmod 600 "$pki"/*.key

# ---- Ports ---------------------------------------------------------------------------
# Transport ports follow from clusternum and the order of process_names: the
# logger, servers and hub take 0 to 3, then iap2 4, iap3 5, dirorders 6 and the
# socket interface 7 (application input), 8 (application output) and 9 (its
# own). The partner listeners of the IAPs follow at 10 to 13.
declare -A offset=([LOGGER]=0 [SERVER]=1 [HSERVER]=2 [CLIENT]=3 [IAP2]=4 [IAP3]=5 [DIR]=6
  [SOCK_IN]=7 [SOCK_OUT]=8 [SOCK]=9 [IAP2_STD]=10 [IAP2_HIPRI]=11 [IAP3_STD]=12
  [IAP3_HIPRI]=13)
port() { echo $((8000 + cluster[$1] + offset[$2])); }

# ---- Roads -------------------------------------------------------------------------
# One road per way of trading between the sites. On road KEY site X's ISA
# identifier is X+KEY, and its endpoint for the partner is named after the
# partner's identifier (at A, road 2SIGNED is endpoint B2SIGNED: ISA sender
# A2SIGNED, receiver B2SIGNED). No identifier or endpoint name is the start of
# another, as lookups match by leading part. 2BASIC comes first: an IA status
# message from the partner acts on the first endpoint of its certificate.
#      key         issue priority message        receipt            interface at A, at B
roads="2BASIC      2     0        BASIC_EDI      BASIC_RECEIPT      dir  dir
       2INTEG      2     0        INTEGRITY_EDI  INTEGRITY_RECEIPT  dir  dir
       2SIGNED     2     0        SIGNED_EDI     SIGNED_RECEIPT     dir  dir
       2HIGH       2     1        INTEGRITY_EDI  INTEGRITY_RECEIPT  dir  dir
       2SOCKPLAIN  2     0        BASIC_EDI      NO_RECEIPT         sock sock
       2SOCKSIGNED 2     0        SIGNED_EDI     SIGNED_RECEIPT     sock sock
       2SOCKDIR    2     0        BASIC_EDI      BASIC_RECEIPT      sock dir
       3BASIC      3     0        BASIC_EDI      BASIC_RECEIPT      dir  dir
       3SIGNED     3     0        SIGNED_EDI     SIGNED_RECEIPT     dir  dir
       3HIGH       3     1        SIGNED_EDI     SIGNED_RECEIPT     dir  dir
       3SOCKPLAIN  3     0        BASIC_EDI      NO_RECEIPT         sock sock"

readonly dir_name=dirorders sock_name=tsockorders
# Start order: the logger first; receivers before the processes that hand
# them work; the IAPs, which let partners in, last.
readonly processes="logger:logger $dir_name:$dir_name $sock_name:$sock_name client:. server:. hserver:. iap2:. iap3:."

# Roads of one issue, in table order.
road_keys() { awk -v issue="$1" '$2 == issue { print $1 }' <<<"$roads"; }
# Endpoint names of site $1 served by its interface $2 (dir or sock).
endpoints_on() {
  local column=6
  [ "$1" = B ] && column=7
  awk -v col="$column" -v kind="$2" -v partner="$3" '$col == kind { print partner $1 }' <<<"$roads" |
    paste -sd' '
}

# The IAP section of an issue: the site's own certificate, the demo CA, and
# the listeners its partners reach.
iap_section() {
  cat <<CONF
[iap$2]
process_type = IAP_PROCESS
iaversion = $2
cert = site_cert.pem
key = site_key.pem
CAfile = ca_cert.pem
stdport = 127.0.0.1:$(port "$1" "IAP$2_STD")
hipriport = 127.0.0.1:$(port "$1" "IAP$2_HIPRI")
CONF
}

write_velmor_conf() {
  local site=$1 file=$2
  cat >"$file" <<CONF
# Velmor site $site. process_names lists every process of the site; each has a
# section named after it and runs through a link of that name, whose first
# letter picks its role. Transport ports (clusternum ${cluster[$site]}): logger $(port "$site" LOGGER),
# server $(port "$site" SERVER), hserver $(port "$site" HSERVER), client $(port "$site" CLIENT), and by the order of process_names
# iap2 $(port "$site" IAP2), iap3 $(port "$site" IAP3), $dir_name $(port "$site" DIR), $sock_name $(port "$site" SOCK) (its application
# submits on $(port "$site" SOCK_IN) and listens on $(port "$site" SOCK_OUT)).
[default]
process_names = logger, client, server, hserver, iap2, iap3, $dir_name, $sock_name
clusternum = ${cluster[$site]}

[logger]
process_type = LOGGER_PROCESS

[client]
process_type = CLIENT_PROCESS

[server]
process_type = STD_SERVER_PROCESS

[hserver]
process_type = HPR_SERVER_PROCESS

# The TLS links with partners, one IAP per IA issue.
$(iap_section "$site" 2)

$(iap_section "$site" 3)

# The application's directories (relative to $dir_name/): files to send are
# dropped into in_dir as NAME.edi (NAME.hpr for high priority), documents from
# partners appear in out_dir.
[$dir_name]
process_type = DIRECTORY_INTER_PROCESS
indir = in_dir
outdir = out_dir
seqdir = seq_dir
dirpolldelay = 1

[$sock_name]
process_type = SOCKET_INTER_PROCESS
insocket_port = 127.0.0.1:$(port "$site" SOCK_IN)
outsocket_port = 127.0.0.1:$(port "$site" SOCK_OUT)
CONF
}

write_tpartner_conf() {
  local site=$1 partner=$2 file=$3 key issue priority message receipt ia ib
  {
    cat <<CONF
# Site $site's trading partner: site $partner (certificate CN ${cn[$partner]}), over the
# roads of scripts/sites/README.md. An endpoint is named after the partner's
# ISA identifier on its road; documents are routed by the ISA sender and
# receiver identifiers and the priority.
trading_partners = r$partner
local_certificates = lissue2 lissue3
local_interfaces = n$dir_name n$sock_name

# Every endpoint: the partner on this machine, active, TLS sessions kept for
# five minutes.
ip_address = 127.0.0.1
server_status = 1
session_timeout = 300

[lissue2]
iap_name = iap2
endpoints = $(road_keys 2 | sed "s/^/$partner/" | paste -sd' ')

[lissue3]
iap_name = iap3
endpoints = $(road_keys 3 | sed "s/^/$partner/" | paste -sd' ')
CONF
    while read -r key issue priority message receipt ia ib; do
      local listener=IAP${issue}_STD
      ((priority == 1)) && listener=IAP${issue}_HIPRI
      cat <<CONF

[$partner$key]
local_partner_id = $site$key
remote_partner_id = $partner$key
ip_port = $(port "$partner" "$listener")
priority = $priority
ia_message_to_tp = $message
ia_message_from_tp = $message
ia_receipt_from_tp = $receipt
ia_receipt_to_tp = $receipt
CONF
    done <<<"$roads"
    cat <<CONF

[r$partner]
certificate_common_name = ${cn[$partner]}
max_inbound_connections = 16
endpoints = $(awk -v p="$partner" '{ print p $1 }' <<<"$roads" | paste -sd' ')

[n$dir_name]
int_name = $dir_name
endpoints = $(endpoints_on "$site" dir "$partner")

[n$sock_name]
int_name = $sock_name
endpoints = $(endpoints_on "$site" sock "$partner")
CONF
  } >"$file"
}

write_site_env() {
  local site=$1 partner=$2 dir=$3 key issue priority message receipt ia ib name
  {
    cat <<ENV
# Site $site for callers: NAME=VALUE lines, lists in double quotes, nothing
# else quoted or expanded. See scripts/sites/README.md.
SITE=$site
PARTNER=$partner
ROOT=$root
SITE_DIR=$dir
PARTNER_DIR=$root/$partner
BIN=$bin
CLUSTER=${cluster[$site]}
PORT_FIRST=$(port "$site" LOGGER)
PORT_LAST=$(($(port "$site" LOGGER) + port_span - 1))
PROCESSES="$processes"
LOG_FILE=$dir/velmor.log
ERR_FILE=$dir/velmor.err
ALERT_FILE=$dir/velmor.alert
LOGGER_DIR=$dir/logger
PENDING_DIR=$dir/pending_receipts
DIR_NAME=$dir_name
DIR_DIR=$dir/$dir_name
DIR_IN=$dir/$dir_name/in_dir
DIR_OUT=$dir/$dir_name/out_dir
DIR_SEQ=$dir/$dir_name/seq_dir
DIR_FAILED=$dir/$dir_name/to_remote_failed_messages
SOCK_NAME=$sock_name
SOCK_DIR=$dir/$sock_name
SOCK_FAILED=$dir/$sock_name/to_remote_failed_messages
CERT_FILE=$dir/site_cert.pem
KEY_FILE=$dir/site_key.pem
CA_FILE=$dir/ca_cert.pem
CERT_CN=${cn[$site]}
PARTNER_CN=${cn[$partner]}
PKI_DIR=$pki
ENV
    for name in "${!offset[@]}"; do echo "${name}_PORT=$(port "$site" "$name")"; done | sort
    echo "ROADS=\"$(awk '{ print $1 }' <<<"$roads" | paste -sd' ')\""
    while read -r key issue priority message receipt ia ib; do
      local own_kind=$ia
      [ "$site" = B ] && own_kind=$ib
      local inter=$dir_name
      [ "$own_kind" = sock ] && inter=$sock_name
      cat <<ENV
ROAD_${key}_ID=$site$key
ROAD_${key}_PARTNER_ID=$partner$key
ROAD_${key}_ENDPOINT=$partner$key
ROAD_${key}_ISSUE=$issue
ROAD_${key}_PRIORITY=$priority
ROAD_${key}_MESSAGE=$message
ROAD_${key}_RECEIPT=$receipt
ROAD_${key}_INTERFACE=$inter
ENV
    done <<<"$roads"
  } >"$dir/site.env"
}

# ---- The sites -----------------------------------------------------------------------
# The core processes (hub, servers, IAPs) share the site directory: the IAPs
# write pending_receipts/ and the servers empty it, logging each receipt in
# receipts/ first when savereceipts is set. The logger and the
# interfaces run one level down and log into the site directory.
make_process_dir() {
  local dir=$1
  mkdir -p "$dir"/{to_remote_failed_messages,from_remote_failed_messages,invalid_messages}
  if [ "$dir" != "$2" ]; then
    ln -s ../velmor.conf "$dir/velmor.conf"
    ln -s ../tpartner.conf "$dir/tpartner.conf"
  fi
}

for site in A B; do
  partner=B
  [ $site = B ] && partner=A
  dir=$root/$site
  mkdir -p "$dir/pending_receipts" "$dir/receipts"
  write_velmor_conf $site "$dir/velmor.conf"
  write_tpartner_conf $site $partner "$dir/tpartner.conf"
  cp "$pki/site$site.pem" "$dir/site_cert.pem"
  cp "$pki/site$site.key" "$dir/site_key.pem"
  cp "$pki/ca.pem" "$dir/ca_cert.pem"
  for entry in $processes; do
    name=${entry%%:*}
    sub=${entry#*:}
    work=$dir
    [ "$sub" = . ] || work=$dir/$sub
    make_process_dir "$work" "$dir"
    case $name in
      hserver) program=server ;;
      iap2 | iap3) program=iap ;;
      "$dir_name") program=dirinter ;;
      "$sock_name") program=sockinter ;;
      *) program=$name ;;
    esac
    ln -s "$bin/$program" "$work/$name"
  done
  mkdir -p "$dir/$dir_name"/{in_dir,out_dir,seq_dir}
  write_site_env $site $partner "$dir"
done
