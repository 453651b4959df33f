/*
 * Runs the application, or a daemon harness, as a child process kept apart from other tests.
 * AppProcess builds the child's arguments and environment, sends its output to files in a
 * temporary folder, and answers questions by reading those files again. OwnDaemon starts its
 * harness on construction and stops it on destruction. Both take their unique names from one
 * counter.
 */
#include "AppSupport.h"

#include "fixtures/Watchdog.h"

#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

#include <atomic>

namespace fixtures {

namespace {

// The sanitizer options of this process, with the reports, and nothing else, sent to files under
// prefix.
std::string sanitizerOptions(const char* name, const std::string& prefix) {
    const char* own = getenv(name);
    std::string options = own ? own : "";
    // Options already set come first and the additions last, because a sanitizer lets the later of
    // two equal options win.
    return std::string(name) + "=" + options + (options.empty() ? "" : " ") +
           "print_suppressions=0 log_path=" + prefix;
}

std::string uniqueSuffix() {
    // The process id separates test processes and the counter separates calls within one, as in
    // "4711-1" and "4711-2".
    static std::atomic<int> next{0};
    return std::to_string(getpid()) + "-" + std::to_string(++next);
}

} // namespace

// folder_ is declared first because the file names come from it, and process_ last, so the child
// is gone before its folder is.
AppProcess::AppProcess(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& instanceKey)
    : key_(instanceKey.empty() ? "redazera_app_" + uniqueSuffix() : instanceKey),
      output_(folder_.file("output")), errors_(folder_.file("errors")) {
    std::vector<std::string> args{REDAZERA_APP};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const std::string reports = folder_.file("sanitizer");
    std::vector<std::string> env{
        "REDAZERA_INSTANCE_KEY=" + key_,
        "TMPDIR=" + folder_.path(),
        "QT_QPA_PLATFORM=offscreen",
        "REDAZERA_LOG_STDOUT=1",
        sanitizerOptions("ASAN_OPTIONS", reports),
        sanitizerOptions("TSAN_OPTIONS", reports),
        sanitizerOptions("UBSAN_OPTIONS", reports),
    };
    // Comes after the fixed entries, so that a caller's entry can replace one of the same name.
    env.insert(env.end(), environment.begin(), environment.end());
    process_ = std::make_unique<ChildProcess>(args, output_, env, errors_);
}

std::string AppProcess::output() const {
    return readFile(output_);
}

std::string AppProcess::errors() const {
    return readFile(errors_);
}

bool AppProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    // Searches everything written since the start, so text that came before the call counts too.
    return waitUntil([&] { return output().find(text) != std::string::npos; }, limit);
}

std::string AppProcess::sanitizerReports() const {
    std::string reports;
    if (DIR* dir = opendir(folder_.path().c_str())) {
        while (dirent* entry = readdir(dir)) {
            // Compares only the start of the name, since sanitizers append the process id to
            // log_path.
            if (std::string(entry->d_name).rfind("sanitizer", 0) == 0) {
                reports += readFile(folder_.file(entry->d_name));
            }
        }
        closedir(dir);
    }
    return reports;
}

OwnDaemon::OwnDaemon(const std::string& harness)
    : harness_(harness), dir_(std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                              "/own-daemon-" + uniqueSuffix()) {
    // Not through a pipe: the daemons it leaves running would hold it open.
    started_ = ChildProcess({harness_, "start", dir_, "--own-netns"}).wait() == 0;
}

OwnDaemon::~OwnDaemon() {
    // Runs even if the start failed, to clear away what it may have left. rmdir then removes the
    // folder only if it is empty.
    ChildProcess({harness_, "stop", dir_}).wait();
    rmdir(dir_.c_str());
}

} // namespace fixtures
