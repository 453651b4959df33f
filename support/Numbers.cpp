/*
 * Reads a decimal integer from the start of a string, ignoring what follows the digits and
 * clamping to the int range.
 */
#include "support/Numbers.h"

#include <cctype>
#include <climits>
#include <cstdint>

namespace zr {

int parseInt(const char* text) {
    if (!text) {
        return 0;
    }
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    int64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        // Clamping at each digit keeps the next multiplication within 64 bits, however long the
        // input: "99999999999" gives INT_MAX.
        if (value > limit) {
            value = limit;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

} // namespace zr
