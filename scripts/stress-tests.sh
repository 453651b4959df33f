#!/usr/bin/env bash
# stress-tests.sh [plain|asan|tsan] [ROUNDS]: builds the variant, then, inside a network namespace
# of its own, runs the whole suite ROUNDS times with twice as many tests at once as the machine
# has cores (as an overloaded CI machine runs it), and then the families that wait on threads,
# processes, timers and the DNS-SD daemon 20 times each, until a failure. Prints how often each
# failed test failed; exits with 1 when any did.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-tsan}
rounds=${2:-3}
families='^(Pinger|Commands|Application|HostileDevice|DiscoveryToEngine)'
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$variant"
. "$top/scripts/sanitizer-env.sh"
jobs=$((2 * $(nproc)))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One ctest run; its output goes to a log of its own, and a summary line to the terminal.
run() {
    local label=$1
    shift
    local log="$logs/$label.log"
    local started=$SECONDS
    "$top/scripts/in-netns.sh" ctest --test-dir "$top/build/$variant" --output-on-failure \
        -j "$jobs" --timeout 900 "$@" >"$log" 2>&1 || true
    echo "$label: $(grep -E '^[0-9]+% tests passed' "$log" || echo 'no result') ($((SECONDS - started)) s)"
}

for round in $(seq 1 "$rounds"); do
    run "suite-$round"
done
run families -R "$families" --repeat until-fail:20

# ctest lists each failed test once per run, after "The following tests FAILED:".
failures=$(cat "$logs"/*.log | awk '
    /^The following tests FAILED:/ { listing = 1; next }
    listing && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+[0-9]+ - /, ""); print; next }
    { listing = 0 }' | sort | uniq -c | sort -rn)
echo "Failures per test ($variant, $rounds rounds of the suite at -j $jobs, then the families x20):"
if [ -z "$failures" ]; then
    echo "  none"
    exit 0
fi
echo "$failures"
mkdir -p "$top/build/$variant/stress"
cp "$logs"/*.log "$top/build/$variant/stress/"
echo "Logs: build/$variant/stress/"
exit 1
