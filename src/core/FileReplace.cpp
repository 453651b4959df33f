#include "FileReplace.h"

#include "support/FileIo.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zr::portal {

bool replaceFile(const std::string& path, const std::string& content) {
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        return false;
    }
    // mkstemp makes the file private; the files we replace are meant to be read by others.
    bool ok =
        fchmod(fd, 0644) == 0 && zr::writeAll(fd, content.data(), content.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(name.data(), path.c_str()) == 0) {
        return true;
    }
    unlink(name.data());
    return false;
}

} // namespace zr::portal
