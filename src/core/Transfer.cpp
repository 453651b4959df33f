/*
 * Puts time limits on a libcurl handle, collects a reply up to a size limit and logs when one was
 * cut off.
 */
#include "Transfer.h"

#include "support/Log.h"

#include <algorithm>
#include <memory>

namespace zr::portal {

void applyLimits(CURL* handle, const TransferLimits& limits) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes this one in seconds, the other two in milliseconds. Less than 1 byte per
    // second for that long ends the transfer.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    // Time-outs without signals: the engine makes requests on several threads at once.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

size_t BoundedText::write(char* data, size_t size, size_t count, void* target) {
    auto* self = static_cast<BoundedText*>(target);
    const size_t bytes = size * count;
    // With a limit of 100 and 90 bytes held, 10 more fit and 11 are refused whole. std::min keeps
    // the subtraction from wrapping when the text already exceeds the limit.
    if (self->limit_ != 0 && bytes > self->limit_ - std::min(self->limit_, self->text_.size())) {
        self->overflowed_ = true;
        return 0;
    }
    self->text_.append(data, bytes);
    return bytes;
}

void logOverflow(const char* url, size_t limit) {
    // Device URLs carry no scheme: let the parser take them for http.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    const bool named =
        parsed && curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_GUESS_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    // The whole url is logged only when no host can be parsed from it.
    ZR_LOG(zr::log::Warning, "Reply from %s is over its limit of %zu bytes: cut off\n",
           named ? host : url, limit);
    curl_free(host);
}

} // namespace zr::portal
