/*
 * Copies a file, link or folder tree by building the whole copy in a hidden staging folder beside
 * the destination and then renaming it into place, so a failed copy leaves the destination as it
 * was. copyFile hands over to replace, which stages through copyEntry; that calls itself for
 * folder contents and copyRegular for file bytes. Staging in the destination's parent matters
 * because a rename cannot cross filesystems. Error text comes back through a reference argument
 * and copyFile prints it.
 */
#include "support/Native.h"

#include "support/FileIo.h"

#include <boost/filesystem.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;

namespace native {
namespace {

std::string errorText(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::generic_category().message(error);
}

// Owns one descriptor and closes it on early returns; a negative value means there is nothing to
// close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Expects the lstat result from copyEntry in info; the copy's permissions and times come from
// there, not from the opened file.
bool copyRegular(const std::string& from, const std::string& to, const struct stat& info,
                 std::string& error) {
    // O_NONBLOCK: something swapped in for the file after lstat must not hang the copy.
    Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (in.get() < 0 || fstat(in.get(), &opened) != 0) {
        error = errorText("cannot open", from, errno);
        return false;
    }
    // The path was examined before it was opened, so the type is checked again on the descriptor:
    // O_NOFOLLOW refuses a link, but a FIFO could still have been opened.
    if (!S_ISREG(opened.st_mode)) {
        error = errorText("cannot copy", from, ENOTSUP);
        return false;
    }
    // O_EXCL turns an existing item into an error instead of overwriting it, and 0600 keeps the
    // bytes private until fchmod sets the final mode.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        error = errorText("cannot create", to, errno);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errorText("cannot read", from, errno);
            return false;
        }
        if (got == 0) {
            break;
        }
        if (!zr::writeAll(out.get(), buffer.data(), static_cast<size_t>(got))) {
            error = errorText("cannot write", to, errno);
            return false;
        }
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    // The times go on after the last write, which would change them. close is checked because some
    // filesystems report a failed write only there, and release comes first so that the destructor
    // does not close the same number twice.
    if (fchmod(out.get(), info.st_mode & 07777) != 0 || futimens(out.get(), times) != 0 ||
        ::close(out.release()) != 0) {
        error = errorText("cannot finish", to, errno);
        return false;
    }
    return true;
}

// Stops at the first failure and leaves a partial tree behind; the Staging object in replace
// removes it.
bool copyEntry(const std::string& from, const std::string& to, std::string& error) {
    struct stat info {};
    if (lstat(from.c_str(), &info) != 0) {
        error = errorText("cannot examine", from, errno);
        return false;
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (S_ISREG(info.st_mode)) {
        return copyRegular(from, to, info, error);
    }
    if (S_ISLNK(info.st_mode)) {
        // readlink cuts a long target silently, so the spare byte exposes a link that grew after
        // lstat: for a size of 5 the buffer holds 6, a length of 5 passes and a length of 6 is
        // refused.
        std::vector<char> target(static_cast<size_t>(info.st_size) + 1);
        const ssize_t length = readlink(from.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<size_t>(length) >= target.size()) {
            error = errorText("cannot read link", from, length < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        if (symlink(std::string(target.data(), static_cast<size_t>(length)).c_str(), to.c_str()) !=
            0) {
            error = errorText("cannot create link", to, errno);
            return false;
        }
        // The result is ignored, so a filesystem that cannot set a link's time does not fail the
        // copy. Without AT_SYMLINK_NOFOLLOW the link's target would be changed instead.
        utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return true;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = errorText("cannot copy special file", from, ENOTSUP);
        return false;
    }
    if (mkdir(to.c_str(), 0700) != 0) {
        error = errorText("cannot create folder", to, errno);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(from.c_str()), &closedir);
    if (!dir) {
        error = errorText("cannot open folder", from, errno);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on each round because the copying in between may have left a value there.
        errno = 0;
        const dirent* item = readdir(dir.get());
        if (!item) {
            if (errno != 0) {
                error = errorText("cannot list folder", from, errno);
                return false;
            }
            break;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (!copyEntry(from + "/" + name, to + "/" + name, error)) {
            return false;
        }
    }
    // Last, so that copying the contents neither meets a read-only folder nor bumps its time.
    if (chmod(to.c_str(), info.st_mode & 07777) != 0 ||
        utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
        error = errorText("cannot finish folder", to, errno);
        return false;
    }
    return true;
}

int systemRename(const char* from, const char* to, unsigned int flags) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

std::atomic<testing::RenameFunction> g_rename{&systemRename};

// Errors that mean the kernel or filesystem lacks the rename flag. Only these lead replace to a
// plain rename; others, such as EACCES, end the attempt.
bool exchangeUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Removes the staging folder, with the old tree once it has been swapped out, unless told to
// keep it because the old tree could not be put back.
class Staging {
public:
    explicit Staging(std::string path) : path_(std::move(path)) {}
    ~Staging() {
        // The error code keeps a failed removal from throwing out of the destructor; such a
        // failure does not change the result of the copy either.
        if (!keep_) {
            boost::system::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const std::string& path() const { return path_; }
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

bool replace(const std::string& src, const std::string& dst, std::string& error) {
    std::string target = dst;
    // With the slashes gone, "/a/b//" splits into parent "/a" and name "b", and a bare "b" gets
    // parent ".". "/" itself is left with an empty name and is refused below.
    while (target.size() > 1 && target.back() == '/') {
        target.pop_back();
    }
    const size_t slash = target.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        error = errorText("invalid destination", dst, EINVAL);
        return false;
    }
    struct stat info {};
    // lstat makes a link at the destination count as the item to replace, even a dangling one,
    // rather than whatever it points to.
    const bool exists = lstat(target.c_str(), &info) == 0;

    // For "/a/b" this is "/a/.b.XXXXXX", whose X's mkdtemp replaces in place. The leading dot
    // makes findBundle pass over the folder.
    std::string pattern = (parent == "/" ? "" : parent) + "/." + name + ".XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error = errorText("cannot make a staging folder in", parent, errno);
        return false;
    }
    Staging staging(pattern);
    const std::string staged = staging.path() + "/" + name;
    if (!copyEntry(src, staged, error)) {
        return false;
    }

    const testing::RenameFunction rename = g_rename.load();
    if (!exists) {
        // RENAME_NOREPLACE makes the move fail if something has appeared at the target since
        // lstat.
        if (rename(staged.c_str(), target.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (!exchangeUnsupported(errno) || rename(staged.c_str(), target.c_str(), 0) != 0) {
            error = errorText("cannot move the copy to", target, errno);
            return false;
        }
        return true;
    }
    // The swap leaves the old tree at the staged path, where the staging folder takes it away.
    if (rename(staged.c_str(), target.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (!exchangeUnsupported(errno)) {
        error = errorText("cannot swap the copy with", target, errno);
        return false;
    }
    // No atomic swap on this filesystem: move the old tree aside and back again on failure.
    const std::string aside = staged + ".old";
    // The old item goes inside the staging folder, so on success the Staging destructor deletes
    // it.
    if (rename(target.c_str(), aside.c_str(), 0) != 0) {
        error = errorText("cannot move aside", target, errno);
        return false;
    }
    if (rename(staged.c_str(), target.c_str(), 0) != 0) {
        // The text is built before the old item is moved back, because that rename may overwrite
        // errno.
        error = errorText("cannot move the copy to", target, errno);
        if (rename(aside.c_str(), target.c_str(), 0) != 0) {
            // Without this the destructor would delete the old item, which now exists only in the
            // staging folder.
            staging.keep();
            error += "; the old item is kept at " + aside;
        }
        return false;
    }
    return true;
}

} // namespace

bool copyFile(const std::string& src, const std::string& dst) {
    std::printf("native::copyFile: src: %s\n", src.c_str());
    std::printf("native::copyFile: dst: %s\n", dst.c_str());
    std::string error;
    const bool ok = replace(src, dst, error);
    if (!ok) {
        std::printf("native::copyFile failed with error: %s\n", error.c_str());
    }
    std::fflush(stdout);
    return ok;
}

namespace testing {
// Null brings back the real system call. replace loads the pointer once, so a change made during a
// replacement affects only later ones.
void setRenameFunction(RenameFunction function) {
    g_rename.store(function ? function : &systemRename);
}
} // namespace testing

} // namespace native
