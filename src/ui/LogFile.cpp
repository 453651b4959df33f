/*
 * Judges a log file by its modification time: at 432000 seconds it stays, at 432001 it goes.
 */
#include "LogFile.h"

#include <cstdio>
#include <sys/stat.h>

namespace zr::portal {

bool removeAgedLogFile(const std::string& path, std::time_t now) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || now - info.st_mtime <= kLogFileMaxAge) {
        return false;
    }
    return std::remove(path.c_str()) == 0;
}

} // namespace zr::portal
