/*
 * Checks on which side of 432000 s removeAgedLogFile deletes, and that its result agrees with what
 * is left on disk.
 */
#include "LogFile.h"

#include "core/Core.h"
#include "fixtures/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <string>

namespace zr::portal {
namespace {

// Deleted only once its last write is more than 432000 s before now.
TEST(LogFileAgeing, FiveDaysAndOneSecond) {
    const struct {
        const char* what;
        bool exists;
        long age; // seconds between the last write and now
        bool deleted;
    } rows[] = {
        {"written 432000 s ago", true, 432000, false},
        {"written 432001 s ago", true, 432001, true},
        {"written just now", true, 0, false},
        {"written in the future", true, -60, false},
        {"no file", false, 432001, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new home for each row, so no log file carries over.
        fixtures::TempHome home;
        Core core;
        const std::string path = core.logFilePath();
        EXPECT_EQ(path, core.folder() + "/log.txt");
        if (row.exists) {
            fixtures::writeFile(path, "old lines\n");
        }
        struct stat info {};
        // "Now" is counted from the file's real write time, so 432001 s pass without waiting or
        // changing the file. Without a file any fixed time serves, as the result must be false.
        const std::time_t written = stat(path.c_str(), &info) == 0 ? info.st_mtime : 1700000000;
        EXPECT_EQ(removeAgedLogFile(path, written + row.age), row.deleted);
        EXPECT_EQ(stat(path.c_str(), &info) == 0, row.exists && !row.deleted);
    }
}

} // namespace
} // namespace zr::portal
