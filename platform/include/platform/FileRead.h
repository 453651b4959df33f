#pragma once

#include <optional>
#include <string>

namespace platform {

// The whole content of the regular file at path; none when it cannot be opened or read through,
// or is not a regular file (a folder, a FIFO, a device). Failures are answers, never exceptions.
std::optional<std::string> readWholeFile(const std::string& path);

} // namespace platform
