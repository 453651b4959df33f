#!/usr/bin/env bash
# build.sh [plain|asan|tsan|fuzz]: configures and builds one variant under build/<variant>.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-plain}
dir="$top/build/$variant"
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$variant" in
    plain) ;;
    asan) args+=(-DREDAZERA_ASAN=ON -DREDAZERA_BENCHMARKS=OFF) ;;
    tsan) args+=(-DREDAZERA_TSAN=ON -DREDAZERA_BENCHMARKS=OFF) ;;
    fuzz) args+=(-DREDAZERA_FUZZ=ON -DREDAZERA_TESTS=OFF -DREDAZERA_BENCHMARKS=OFF
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
    *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
