#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>

namespace zrcurl {

// Owns one libcurl easy handle for one transfer; options are set one by one in a chain.
class session {
public:
    using progress_callback =
        std::function<int(const session* session, long dltotal, long dlnow, long ultotal,
                          long ulnow)>;

    explicit session(const char* name = nullptr);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Passes the value with the type libcurl reads for it: integers widen to long, the
    // session's own callbacks go through their libcurl prototypes.
    template <typename T>
    session& setopt(CURLoption option, const T& value, bool apply = true);

    template <typename T>
    session& getinfo(CURLINFO info, T* out) {
        curl_easy_getinfo(handle_, info, out);
        return *this;
    }

    CURLcode perform();
    void set_progress(progress_callback callback);
    progress_callback progress() const;
    const std::string& name() const { return name_; }
    CURL* handle() const { return handle_; }

    static int xferinfo(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);
    static size_t write_to_string(char* data, size_t size, size_t count, std::string* target);
    static size_t write_to_file(char* data, size_t size, size_t count, FILE* file);

private:
    CURL* handle_ = nullptr;
    std::string name_;
    progress_callback progress_;
};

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

