#!/usr/bin/env bash
# test.sh [plain|asan|tsan]: installs what is missing, builds, and runs every test inside a
# network namespace of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-plain}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$variant"
. "$top/scripts/sanitizer-env.sh"
"$top/scripts/in-netns.sh" ctest --test-dir "$top/build/$variant" --output-on-failure \
    -j "$(nproc)" --timeout 900
