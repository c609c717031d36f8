#!/usr/bin/env bash
# Installs what the project needs on Debian 12: the Debian packages in
# scripts/debian-packages.txt (and Node.js with npm when npm is missing).
# Idempotent: installs only what is missing. Uses sudo when not root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | sed '/^\s*$/d')
if ! command -v npm >/dev/null 2>&1; then
  wanted+=(nodejs npm)
fi

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The frontend's build and test tools, pinned by its lock; installed again
# whenever the lock changes. Vite needs Node.js 20.19 or later.
node_version=$(node --version 2>/dev/null | sed 's/^v//')
if ! printf '%s\n' 20.19.0 "$node_version" | sort -V -C; then
  echo "setup: the frontend build needs Node.js 20.19 or later (found ${node_version:-none})" >&2
  exit 1
fi
web="$here/../apps/desktop/web"
lock_sum=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$web/node_modules/.lock-sha256" 2>/dev/null)" != "$lock_sum" ]; then
  echo "setup: installing the frontend's packages (npm ci)"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  printf '%s\n' "$lock_sum" > "$web/node_modules/.lock-sha256"
fi
