#pragma once

// Engine internals for the code that drives libcurl: a transfer's limits applied to its handle,
// and a reply collected in memory up to its size limit.

#include "DeviceProtocol.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace zr::portal {

// The connect time-out, stall limit and total time-out of limits, on one easy handle.
void applyLimits(CURL* handle, const TransferLimits& limits);

// A libcurl write function's target that appends to text and refuses, at once, data that would
// take it past limit bytes (zero: no limit); the transfer then fails with a write error.
class BoundedText {
public:
    BoundedText(std::string& text, size_t limit) : text_(text), limit_(limit) {}
    BoundedText(const BoundedText&) = delete;
    BoundedText& operator=(const BoundedText&) = delete;

    // libcurl's write function; target is a BoundedText.
    static size_t write(char* data, size_t size, size_t count, void* target);
    bool overflowed() const { return overflowed_; }

private:
    std::string& text_;
    const size_t limit_;
    bool overflowed_ = false;
};

// Logs that the reply from url's host passed limit bytes and was cut off.
void logOverflow(const char* url, size_t limit);

} // namespace zr::portal
