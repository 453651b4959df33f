#pragma once

#include "support/Allocators.h"

#include <mutex>
#include <string>
#include <vector>

// Catches the lines the JSON layer writes to the system log, as "<priority> <text>", while it
// lives (one at a time).
class JsonMessageCapture {
public:
    JsonMessageCapture() {
        std::lock_guard<std::mutex> lock(mutex());
        lines_().clear();
        zr::json::setMessageWriter(&capture);
    }
    ~JsonMessageCapture() { zr::json::setMessageWriter(nullptr); }
    JsonMessageCapture(const JsonMessageCapture&) = delete;
    JsonMessageCapture& operator=(const JsonMessageCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines_();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines_().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines_() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void capture(int priority, const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        lines_().push_back(std::to_string(priority) + " " + line);
    }
};
