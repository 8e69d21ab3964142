#!/usr/bin/env bash
# Makes the certificates the tests, the benchmarks and the demo use, in folder $1:
#   ca.pem                      the authority the launcher is told to trust
#   server.pem/.key             127.0.0.1 and localhost, signed by ca.pem
#   wronghost.pem/.key          signed by ca.pem, but for another host name
#   rogue-ca.pem, rogue.pem/.key  127.0.0.1, signed by an authority nobody trusts
# once: a folder that holds them whole is left as it is, and test processes
# that share one make it one at a time.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
# Made already: only read (it may be a cache another clone shares).
[ -f .complete ] && exit 0
exec 9>>.lock
flock 9
[ -f .complete ] && exit 0

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# True when both halves (r, s) of the certificate's ECDSA signature take the
# full 32 bytes. Wine's crypt32 joins r and s without padding them, so about
# one signature in a hundred, with a leading zero byte, fails its chain check
# (error mask 0x8) although it is valid; such a certificate is signed again.
full_signature() {
  local at
  at=$(openssl asn1parse -in "$1" | awk -F: '/BIT STRING/ {o = $1} END {print o + 0}')
  openssl asn1parse -in "$1" -strparse "$at" |
    awk -F: '/INTEGER/ && length($NF) != 64 {short = 1} END {exit short}'
}

authority() {  # name subject
  key "$1.key"
  rm -f "$1.pem"
  until [ -f "$1.pem" ] && full_signature "$1.pem"; do
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -sha256 \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -out "$1.pem" 2>/dev/null
  done
}

leaf() {  # name ca san
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  rm -f "$1.pem"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  until [ -f "$1.pem" ] && full_signature "$1.pem"; do
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 \
      -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  done
  rm -f "$1.csr" "$1.ext"
}

authority ca "Quellvar Test CA"
authority rogue-ca "Untrusted Test CA"
leaf server ca "IP:127.0.0.1,DNS:localhost"
leaf wronghost ca "DNS:other.example"
leaf rogue rogue-ca "IP:127.0.0.1,DNS:localhost"
touch .complete
