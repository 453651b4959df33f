/*
 * Shares product versions between processes through a small text file. The process with ipcWriter_
 * set rewrites the file from its product list; one without it polls the file on a watch thread,
 * takes over changed installed versions and starts a sync when something differs. After a version
 * header, each line holds name, installed version and published version or "null", separated by
 * semicolons.
 */
#include "core/Core.h"

#include "CoreIpc.h"
#include "FileReplace.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace zr::portal {

namespace {
constexpr std::chrono::milliseconds kWatchPeriod{3000};

// Fields hold no separators of the format, so a product name cannot add or split lines.
std::string fieldText(const char* text) {
    std::string field = text;
    for (char& c : field) {
        if (c == ';' || c == '\n' || c == '\r') {
            c = '_';
        }
    }
    return field;
}

// A trailing empty field is not returned: "a;1;" gives two fields, not three.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, ';')) {
        fields.push_back(field);
    }
    return fields;
}
} // namespace

std::string Core::ipcFilePath() const {
    return folder() + "/redazera.ipc";
}

std::string Core::logFilePath() const {
    return folder() + "/log.txt";
}

void Core::writeIpcFile() {
    if (!ipcWriter_.load()) {
        return;
    }
    std::string content = "version;1\n";
    uint64_t snapshot = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(productsMutex_);
        // Counted under the same lock as the product list is read, so a higher number means a
        // later view of the products.
        snapshot = ++ipc_->snapshots;
        for (const ProductPtr& product : products_) {
            Product::CloudPtr record = product->cloud();
            content += fieldText(product->name()) + ";" + product->version().toString() + ";" +
                       (record ? record->version.toString() : "null") + "\n";
        }
    }
    // A snapshot taken later saw every change an earlier one saw.
    std::lock_guard<std::mutex> lock(ipc_->writeMutex);
    // If snapshot 8 is written before 7 gets the lock, 7 is dropped. A failed replacement leaves
    // lastWritten alone, so it blocks no later attempt.
    if (snapshot > ipc_->lastWritten && replaceFile(ipcFilePath(), content)) {
        ipc_->lastWritten = snapshot;
    }
}

void Core::readIpcFile() {
    const time_t lastSync = lastSyncTime_.load();
    if (ipcWriter_.load() || lastSync == 0) {
        return;
    }
    const std::string path = ipcFilePath();
    struct stat info {};
    // No FIFO or device: its open or its read could hold the watch, and the quit, for good.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_mtime < lastSync) {
        return;
    }
    std::ifstream in(path);
    if (!in) {
        return;
    }
    bool changed = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = splitFields(line);
        // This also skips the header, since "version;1" has only two fields.
        if (fields.size() < 3) {
            continue;
        }
        Version installed;
        installed.parse(fields[1].c_str());
        Version published;
        if (fields[2] != "null") {
            published.parse(fields[2].c_str());
        }
        ProductPtr product = findProduct(fields[0].c_str());
        if (!product) {
            continue;
        }
        if (installed != product->version()) {
            product->setVersion(installed);
            changed = true;
        }
        Product::CloudPtr record = product->cloud();
        // With no cloud record here, a valid published version counts as a change; "null" leaves
        // published at its default.
        if (record ? published != record->version : published.isValid()) {
            changed = true;
        }
    }
    in.close();
    // One forced sync covers the whole file, however many lines differed.
    if (changed) {
        setForceRefetch();
        doSync();
    }
}

void Core::startIpcWatch() {
    std::lock_guard<std::mutex> lock(ipc_->watchMutex);
    if (ipc_->watchThread) {
        throw std::runtime_error("Must be called once");
    }
    ipc_->watchThread = std::make_unique<std::thread>([this] { IpcState::watchLoop(*this); });
}

void Core::IpcState::watchLoop(Core& core) {
    IpcState& state = *core.ipc_;
    std::unique_lock<std::mutex> lock(state.watchMutex);
    while (!state.stopWatch.load()) {
        // Released while reading, so that stopping need not wait for a file read or a sync to take
        // the mutex.
        lock.unlock();
        core.readIpcFile();
        lock.lock();
        state.wake.wait_for(lock, kWatchPeriod, [&state] { return state.stopWatch.load(); });
    }
}

void Core::stopIpcWatchThread() {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(ipc_->watchMutex);
        // Set under watchMutex, so it cannot fall between the loop's test and its sleep, where the
        // notification would be lost.
        ipc_->stopWatch.store(true);
        thread = std::move(ipc_->watchThread);
    }
    ipc_->wake.notify_all();
    // Joined without the mutex, which the loop must take again before it can end. A second call
    // finds no thread and returns.
    if (thread) {
        thread->join();
    }
}

} // namespace zr::portal
