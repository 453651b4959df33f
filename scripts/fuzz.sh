#!/usr/bin/env bash
# fuzz.sh [seconds]: builds the fuzz variant (clang, libFuzzer) and runs every fuzz_* target
# under build/fuzz for that long each (default 60). Each target keeps its corpus in
# build/fuzz/corpus/<target>, and starts also from the inputs in tests/fuzz/seeds/<target> when
# there are any.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$top/scripts/build.sh" fuzz
dir="$top/build/fuzz"
mapfile -t targets < <(find "$dir" -type f -name 'fuzz_*' -perm -u+x -not -path '*/CMakeFiles/*' | sort)
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz.sh: no fuzz targets built" >&2
    exit 1
fi
for target in "${targets[@]}"; do
    name=$(basename "$target")
    corpus="$dir/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    if [ -d "$top/tests/fuzz/seeds/$name" ]; then
        seeds=("$top/tests/fuzz/seeds/$name")
    fi
    echo "== $name: ${seconds}s"
    "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "${seeds[@]}"
done
