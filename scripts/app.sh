#!/usr/bin/env bash
# app.sh: installs what is missing, builds, and starts the application.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" plain
app="$top/build/plain/src/ui/redazera"
if [ ! -x "$app" ]; then
    echo "Everything is built; the application itself is not built yet."
    exit 0
fi
exec "$app" "$@"
