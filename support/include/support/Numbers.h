#pragma once

namespace zr {

// atoi's reading (leading blanks, a sign, decimal digits up to the first other character; 0
// when there are none), with values beyond the int range clamped instead of undefined.
int parseInt(const char* text);

} // namespace zr
