#pragma once

#include <cstddef>

namespace zr {

// Writes all size bytes to fd, going on after interruptions and short writes; false (errno set)
// on the first failure.
bool writeAll(int fd, const void* data, size_t size);

} // namespace zr
