#!/usr/bin/env bash
# Makes the certificates for trying the index port with TLS on a development
# machine, with the openssl program:
#
#   scripts/dev-certs.sh DIR [NODE_ID...]
#
#   DIR/ca.pem, ca-key.pem          a CA: tls.clientCAFile of the node, --tls-ca of
#                                   the tools (an existing one in DIR is kept, so
#                                   certificates it signed before stay good)
#   DIR/server.pem, server-key.pem  the node's certificate for 127.0.0.1, ::1 and
#                                   localhost: tls.certFile and tls.keyFile
#   DIR/node-ID.pem, node-ID-key.pem  an edge node's client certificate, naming
#                                   node ID (URI SAN tarsk://node/ID), for each ID
#   DIR/admin.pem, admin-key.pem    a client certificate that may name any node
#                                   id (URI SAN tarsk://admin)
#
# Keys are readable by their owner only. The CA signs leaves only
# (pathlen:0): a certificate it issued cannot sign others. For development
# and tests: a real cluster's certificates come from the operator's own CA.
set -euo pipefail

usage() {
  echo "usage: $0 DIR [NODE_ID...]   (node ids: decimal, not 0)" >&2
  exit 2
}
[ $# -ge 1 ] || usage
DIR=$1
shift
for id in "$@"; do
  [[ "$id" =~ ^[1-9][0-9]{0,19}$ ]] || usage
done
command -v openssl >/dev/null || { echo "$0: the openssl program is needed" >&2; exit 1; }

mkdir -p "$DIR"
umask 077
EXT=$(mktemp)
trap 'rm -f "$EXT"' EXIT

newkey() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
  chmod 600 "$1"
}

if [ ! -s "$DIR/ca.pem" ] || [ ! -s "$DIR/ca-key.pem" ]; then
  newkey "$DIR/ca-key.pem"
  openssl req -x509 -new -key "$DIR/ca-key.pem" -subj "/CN=tarsk-index development CA" \
    -days 3650 -sha256 -out "$DIR/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  chmod 644 "$DIR/ca.pem"
fi

# leaf NAME COMMON_NAME USAGE SUBJECT_ALT_NAMES
leaf() {
  newkey "$DIR/$1-key.pem"
  cat >"$EXT" <<EXTENSIONS
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=$3
subjectAltName=$4
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXTENSIONS
  openssl req -new -key "$DIR/$1-key.pem" -subj "/CN=$2" |
    openssl x509 -req -CA "$DIR/ca.pem" -CAkey "$DIR/ca-key.pem" \
      -set_serial "0x$(openssl rand -hex 16)" -days 825 -sha256 \
      -extfile "$EXT" -out "$DIR/$1.pem" 2>/dev/null
  chmod 644 "$DIR/$1.pem"
}

leaf server "tarsk-index" serverAuth "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf admin "tarsk-index admin" clientAuth "URI:tarsk://admin"
for id in "$@"; do
  leaf "node-$id" "edge node $id" clientAuth "URI:tarsk://node/$id"
done
made=(ca.pem server.pem admin.pem)
for id in "$@"; do made+=("node-$id.pem"); done
echo "certificates in $DIR: ${made[*]} (each key beside it as NAME-key.pem)"
