#!/usr/bin/env bash
# test.sh [plain|asan|tsan]: installs what is missing, builds, and runs every test inside a
# network namespace of its own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-plain}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$variant"
if [ "$variant" = asan ]; then
    export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp ${LSAN_OPTIONS:-}"
fi
if [ "$variant" = tsan ]; then
    export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp history_size=7 ${TSAN_OPTIONS:-}"
fi
"$top/scripts/in-netns.sh" ctest --test-dir "$top/build/$variant" --output-on-failure \
    -j "$(nproc)" --timeout 900
