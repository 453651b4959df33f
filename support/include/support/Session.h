#pragma once

#include "support/SessionFwd.h"

#include <curl/curl.h>

#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>

namespace zrcurl {

// Owns one libcurl easy handle for one transfer; options are set one by one in a chain.
class session {
public:
    using progress_callback = ::zrcurl::progress_callback;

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
    // Each checks the option's kind (from its number) and leaves a mismatched option unset.
    void set_integer(CURLoption option, curl_off_t value);
    void set_pointer(CURLoption option, void* value);
    void set_write_function(CURLoption option, curl_write_callback function);
    void set_xferinfo_function(CURLoption option, curl_xferinfo_callback function);
    // The typed write functions, behind libcurl's own prototype.
    static size_t string_writer(char* data, size_t size, size_t count, void* target);
    static size_t file_writer(char* data, size_t size, size_t count, void* file);

    CURL* handle_ = nullptr;
    std::string name_;
    progress_callback progress_;
};

template <typename T>
session& session::setopt(CURLoption option, const T& value, bool apply) {
    if (!apply) {
        return *this;
    }
    using V = std::decay_t<T>;
    if constexpr (std::is_array_v<T>) {
        set_pointer(option, const_cast<void*>(static_cast<const void*>(value)));
    } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
        set_integer(option, static_cast<curl_off_t>(value));
    } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
        set_pointer(option, nullptr);
    } else if constexpr (std::is_same_v<V, decltype(&write_to_string)>) {
        if (value == &write_to_string) {
            set_write_function(option, &string_writer);
        }
    } else if constexpr (std::is_same_v<V, decltype(&write_to_file)>) {
        if (value == &write_to_file) {
            set_write_function(option, &file_writer);
        }
    } else if constexpr (std::is_same_v<V, curl_write_callback>) {
        set_write_function(option, value);
    } else if constexpr (std::is_same_v<V, curl_xferinfo_callback>) {
        set_xferinfo_function(option, value);
    } else if constexpr (std::is_pointer_v<V> && std::is_object_v<std::remove_pointer_t<V>>) {
        set_pointer(option, const_cast<void*>(static_cast<const void*>(value)));
    } else {
        static_assert(!sizeof(T), "no libcurl option takes a value of this type (texts: c_str())");
    }
    return *this;
}

// A progress function that ends the transfer, with CURLE_ABORTED_BY_CALLBACK, once abandoned
// returns true.
progress_callback abandoning(std::function<bool()> abandoned);

// Relays the session's progress reports to abandoned, as abandoning does. libcurl asks about
// once a second while nothing arrives.
void abandon_when(session& session, std::function<bool()> abandoned);

} // namespace zrcurl
