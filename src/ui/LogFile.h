#pragma once

#include <ctime>
#include <string>

namespace zr::portal {

// Five days, in seconds: a log file last written longer ago than this goes at start-up.
constexpr std::time_t kLogFileMaxAge = 432000;

// Deletes the file at path when now is more than kLogFileMaxAge seconds after its last write;
// true when it was deleted. A missing file is left alone.
bool removeAgedLogFile(const std::string& path, std::time_t now = std::time(nullptr));

} // namespace zr::portal
