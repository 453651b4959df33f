#pragma once

// Names of the transfer session for headers that only pass them around: no libcurl header.

#include <functional>
#include <string>

namespace zrcurl {

class session;

// Called as a transfer goes on; a non-zero result aborts it.
using progress_callback =
    std::function<int(const session* session, long dltotal, long dlnow, long ultotal, long ulnow)>;

// What the engine's request helpers fill from a session.
struct response {
    std::string name;
    std::string headers;
    std::string body;
    std::string error;
    long http_code = 0;
    double total_time = 0.0;
};

} // namespace zrcurl
