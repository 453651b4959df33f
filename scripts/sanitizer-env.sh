# Sourced with the variant's name in $variant: the sanitizer runtime options the suite runs with.
if [ "$variant" = asan ]; then
    export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp ${LSAN_OPTIONS:-}"
fi
if [ "$variant" = tsan ]; then
    export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp history_size=7 ${TSAN_OPTIONS:-}"
fi
