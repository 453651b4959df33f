#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The whole content of the regular file at path; none when it cannot be opened or read through,
// is not a regular file (a folder, a FIFO, a device), or holds more than maxBytes, which is never
// allocated. Failures are answers, never exceptions.
std::optional<std::string> readWholeFile(const std::string& path, size_t maxBytes);

} // namespace platform
