#!/usr/bin/env bash
# Makes a throwaway CA and a server certificate signed by it, for running
# brisel-devhub with wss:// on this machine:
#
#   tools/devhub/make-test-cert.sh OUTDIR
#   brisel-devhub --tls-cert=OUTDIR/server.pem --tls-key=OUTDIR/server.key
#   SSL_CERT_FILE=OUTDIR/ca.pem <node command>   # the node then trusts it
#
# The server certificate is valid for 127.0.0.1, ::1 and localhost, for 30
# days. Files written: ca.pem, ca.key, server.pem (certificate and CA, as a
# chain), server.key. Needs the openssl command.
set -euo pipefail

if [[ $# -ne 1 || "$1" == -* ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$out/ca.key" -out "$out/ca.pem" -days 30 \
  -subj "/CN=brisel-devhub test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$out/server.key" -out "$work/server.csr" \
  -subj "/CN=localhost" 2>/dev/null

cat > "$work/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
EXT

openssl x509 -req -in "$work/server.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" \
  -CAcreateserial -CAserial "$work/ca.srl" -days 30 -sha256 \
  -extfile "$work/server.ext" -out "$work/server.crt" 2>/dev/null

cat "$work/server.crt" "$out/ca.pem" > "$out/server.pem"
chmod 600 "$out/ca.key" "$out/server.key"

echo "wrote $out/ca.pem $out/ca.key $out/server.pem $out/server.key"
