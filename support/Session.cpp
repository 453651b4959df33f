/*
 * Wraps one libcurl easy handle, owned from construction to destruction, behind typed setters and
 * callbacks. The setters compare the option with the argument type and silently drop a mismatch.
 * For progress, abandon_when stores a callback in the session and registers the static xferinfo
 * with the session's address, so perform leads back to that callback.
 */
#include "support/Session.h"

#include <utility>

namespace zrcurl {

namespace {

// libcurl reads an option's argument by the kind encoded in the option's number.
long kindOf(CURLoption option) {
    // The division drops the option's own number: 10057 becomes 10000, an object pointer, and 43
    // becomes 0, a long.
    return static_cast<long>(option) / 10000 * 10000;
}

} // namespace

session::session(const char* name) {
    if (name) {
        name_ = name;
    }
    handle_ = curl_easy_init();
}

session::~session() {
    curl_easy_cleanup(handle_);
}

CURLcode session::perform() {
    return curl_easy_perform(handle_);
}

void session::set_progress(progress_callback callback) {
    progress_ = std::move(callback);
}

session::progress_callback session::progress() const {
    return progress_;
}

int session::xferinfo(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow) {
    if (!clientp) {
        return 0;
    }
    const auto* self = static_cast<const session*>(clientp);
    // Works on a copy, so a callback that calls set_progress does not destroy itself while
    // running.
    const progress_callback callback = self->progress();
    if (!callback) {
        return 0;
    }
    return callback(self, static_cast<long>(dltotal), static_cast<long>(dlnow),
                    static_cast<long>(ultotal), static_cast<long>(ulnow));
}

size_t session::write_to_string(char* data, size_t size, size_t count, std::string* target) {
    const size_t bytes = size * count;
    target->append(data, bytes);
    return bytes;
}

// fwrite counts items while libcurl expects bytes; the two agree because libcurl passes a size of
// 1.
size_t session::write_to_file(char* data, size_t size, size_t count, FILE* file) {
    return fwrite(data, size, count, file);
}

size_t session::string_writer(char* data, size_t size, size_t count, void* target) {
    return write_to_string(data, size, count, static_cast<std::string*>(target));
}

size_t session::file_writer(char* data, size_t size, size_t count, void* file) {
    return write_to_file(data, size, count, static_cast<FILE*>(file));
}

// curl_easy_setopt is variadic and converts nothing, so the value must be passed with exactly the
// type the option reads.
void session::set_integer(CURLoption option, curl_off_t value) {
    switch (kindOf(option)) {
    case CURLOPTTYPE_LONG:
        curl_easy_setopt(handle_, option, static_cast<long>(value));
        break;
    case CURLOPTTYPE_OFF_T:
        curl_easy_setopt(handle_, option, value);
        break;
    default:
        break;
    }
}

void session::set_pointer(CURLoption option, void* value) {
    const long kind = kindOf(option);
    // A function option is accepted here only with null, which resets it; real functions go
    // through the typed setters.
    if (kind == CURLOPTTYPE_OBJECTPOINT || (kind == CURLOPTTYPE_FUNCTIONPOINT && !value)) {
        curl_easy_setopt(handle_, option, value);
    }
}

void session::set_write_function(CURLoption option, curl_write_callback function) {
    if (option == CURLOPT_WRITEFUNCTION || option == CURLOPT_HEADERFUNCTION ||
        option == CURLOPT_READFUNCTION) {
        curl_easy_setopt(handle_, option, function);
    }
}

void session::set_xferinfo_function(CURLoption option, curl_xferinfo_callback function) {
    if (option == CURLOPT_XFERINFOFUNCTION) {
        curl_easy_setopt(handle_, option, function);
    }
}

progress_callback abandoning(std::function<bool()> abandoned) {
    return [abandoned = std::move(abandoned)](const session*, long, long, long, long) {
        return abandoned() ? 1 : 0;
    };
}

// libcurl keeps the session's address, so the session must not move while the handle is in use.
// NOPROGRESS must be 0 or xferinfo is not called; a true result from abandoned becomes 1, which
// aborts the transfer.
void abandon_when(session& session, std::function<bool()> abandoned) {
    session.set_progress(abandoning(std::move(abandoned)));
    session.setopt(CURLOPT_NOPROGRESS, 0L)
        .setopt(CURLOPT_XFERINFOFUNCTION, &session::xferinfo)
        .setopt(CURLOPT_XFERINFODATA, &session);
}

} // namespace zrcurl
