#!/usr/bin/env bash
# Installs what is missing, builds the application (nothing else), and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "run-app: checking the Debian packages"
"$root/scripts/setup.sh"
if [ ! -x "$root/build/release/apps/desktop/shell/larkspine-mail" ]; then
  echo "run-app: building the application (the first build takes a few minutes)"
fi
"$root/scripts/build.sh" release --target larkspine-mail
echo "run-app: starting Larkspine Mail"
exec "$root/build/release/apps/desktop/shell/larkspine-mail"
