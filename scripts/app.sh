#!/usr/bin/env bash
# app.sh [arguments]: installs what is missing, builds, and starts the application with the
# arguments given. Without a display it runs under xvfb-run, so that the command-line updates
# work on a machine without one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" plain
app="$top/build/plain/src/ui/redazera"
if [ -z "${DISPLAY:-}" ]; then
    echo "No display (DISPLAY is not set): running under xvfb-run, where the window is not seen." >&2
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$app" "$@"
fi
exec "$app" "$@"
