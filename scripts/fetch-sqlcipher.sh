#!/usr/bin/env bash
# Fetches the pinned SQLCipher amalgamation through npm and checks its integrity.
# Usage: fetch-sqlcipher.sh <destination dir>. Idempotent: a verified copy is kept.
set -euo pipefail
dest=${1:?destination}
pkg='@commapp/sqlcipher-amalgamation@4.5.5'
want='sha512-Ebi6aNWlh5qr2fWGaHVvahCBRZtbs63hStQmUOIA8zhfiJT3S0ZgQ0Oby0Pwh12DWP2uRs03am1LFuxgcdegoQ=='

if [ -f "$dest/.verified" ] && [ "$(cat "$dest/.verified")" = "$want" ] && [ -f "$dest/sqlite3.c" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$pkg" >/dev/null)
tarball=$(ls "$work"/*.tgz)
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$got" != "$want" ]; then
  echo "SQLCipher package integrity mismatch: got $got" >&2
  exit 1
fi
mkdir -p "$work/x"
tar -xzf "$tarball" -C "$work/x"
src=$(dirname "$(find "$work/x" -name sqlite3.c | head -n 1)")
[ -f "$src/sqlite3.c" ] && [ -f "$src/sqlite3.h" ] || { echo "sqlite3.c/h missing from package" >&2; exit 1; }
rm -rf "$dest"
mkdir -p "$dest"
cp "$src/sqlite3.c" "$src/sqlite3.h" "$dest/"
[ -f "$src/sqlite3ext.h" ] && cp "$src/sqlite3ext.h" "$dest/"
printf '%s' "$want" > "$dest/.verified"
