#pragma once

// What tests of the application's executable share: the executable run as a child, with its
// system-log lines kept, and a DNS-SD daemon of a test's own.

#include "fixtures/ChildProcess.h"
#include "fixtures/TempHome.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

// The executable started with arguments, in this process's environment (HOME, settings files,
// system bus) and: an instance key and a temporary folder of its own, the offscreen platform,
// and its system-log lines on its standard output, which is kept. environment entries
// ("NAME=value") are added or replace those. Sanitizer reports go to files of its own. SIGTERM
// ends it when the object goes.
class AppProcess {
public:
    explicit AppProcess(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment = {},
                        const std::string& instanceKey = {});

    // What it has written so far: one line per system-log line, "<priority>text".
    std::string output() const;
    // What it has written to its standard error so far.
    std::string errors() const;
    // Waits until the output holds text; false once limit has passed.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;
    // No value while it still runs after limit.
    std::optional<int> waitFor(std::chrono::milliseconds limit) { return process_->waitFor(limit); }
    const std::string& instanceKey() const { return key_; }
    // What the sanitizers reported, for a failure message.
    std::string sanitizerReports() const;
    ChildProcess& process() { return *process_; }

private:
    TempFolder folder_;
    std::string key_;
    std::string output_;
    std::string errors_;
    std::unique_ptr<ChildProcess> process_;
};

// The DNS-SD test harness's daemon for one test alone, in a network namespace of its own: no
// other test's device reaches it. The devices announced there carry their loopback addresses of
// this namespace, where the application reaches them as usual.
class OwnDaemon {
public:
    explicit OwnDaemon(const std::string& harness);
    ~OwnDaemon();
    OwnDaemon(const OwnDaemon&) = delete;
    OwnDaemon& operator=(const OwnDaemon&) = delete;

    bool started() const { return started_; }
    std::string bus() const { return "unix:path=" + dir_ + "/bus.sock"; }

private:
    const std::string harness_;
    const std::string dir_;
    bool started_ = false;
};

} // namespace fixtures
