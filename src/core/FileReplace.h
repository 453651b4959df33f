#pragma once

#include <string>

namespace zr::portal {

// Writes content to a new file beside path and renames it over path, so readers see the old
// file or the new one, never part of either, and a failed write leaves the old file in place.
bool replaceFile(const std::string& path, const std::string& content);

} // namespace zr::portal
