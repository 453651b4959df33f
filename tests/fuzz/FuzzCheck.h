#pragma once

// A fuzz target's own checks: a failed one ends the run as a crash, which the fuzzer reports
// with the input that caused it.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "check failed: %s\n", #condition);                                     \
            abort();                                                                               \
        }                                                                                          \
    } while (0)
