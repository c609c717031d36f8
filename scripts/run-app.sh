#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
app="$root/build/release/apps/desktop/shell/larkspine-mail"
if [ ! -x "$app" ]; then
  echo "The application is not built yet: everything else was built." >&2
  exit 1
fi
exec "$app"
