#!/usr/bin/env bash
# Signs a Windows executable in place with Authenticode (SHA-256), when the
# build has a code-signing certificate:
#   QUELLVAR_SIGN_PFX            the certificate and its key (PKCS#12)
#   QUELLVAR_SIGN_PASSWORD_FILE  a file holding its password (never an argument:
#                                a command line is visible to every user)
#   QUELLVAR_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping service (optional)
# Without QUELLVAR_SIGN_PFX it leaves the file as it is.
#   scripts/sign-windows.sh FILE
set -euo pipefail
file=$1
[ -n "${QUELLVAR_SIGN_PFX:-}" ] || exit 0
args=(sign -pkcs12 "$QUELLVAR_SIGN_PFX" -h sha256 -n Quellvar)
if [ -n "${QUELLVAR_SIGN_PASSWORD_FILE:-}" ]; then
  args+=(-readpass "$QUELLVAR_SIGN_PASSWORD_FILE")
fi
if [ -n "${QUELLVAR_SIGN_TIMESTAMP_URL:-}" ]; then
  args+=(-ts "$QUELLVAR_SIGN_TIMESTAMP_URL")
fi
rm -f "$file.signed"
if ! osslsigncode "${args[@]}" -in "$file" -out "$file.signed" >"$file.sign.log" 2>&1; then
  cat "$file.sign.log" >&2
  rm -f "$file.signed" "$file.sign.log"
  echo "cannot sign $file with $QUELLVAR_SIGN_PFX" >&2
  exit 1
fi
rm -f "$file.sign.log"
mv "$file.signed" "$file"
