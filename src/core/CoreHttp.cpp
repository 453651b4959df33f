/*
 * Carries the HTTP traffic with the devices: status queries, commands and the firmware upload,
 * plus a general GET with limits chosen by the caller. Short requests go through Request, which
 * collects the reply in a bounded record and can be abandoned while it runs. Status reads build on
 * that in layers: statusQuery fetches and parses, readSelector supplies a document and converts
 * the value, and the Core readers name the selector. The upload drives its own libcurl handle,
 * because it streams a file and reports progress. JSON values handed back point into the caller's
 * document, which has to outlive them.
 */
#include "core/Core.h"

#include "DeviceProtocol.h"
#include "Transfer.h"
#include "support/Json.h"
#include "support/Paths.h"
#include "support/Session.h"

#include <atomic>
#include <memory>

namespace zr::portal {

namespace {

// 2097152 bytes, the largest upload buffer libcurl accepts. It is a long because curl_easy_setopt
// is variadic and reads this option as one.
constexpr long kUploadBufferBytes = 2 * 1024 * 1024;
constexpr const char* kUpdateStateSelector = "$._firmware_update.state";
const char* const kJsonContentType[] = {"Content-Type: application/json"};

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Does not copy the lines' array, only the strings, which curl_slist_append duplicates. If an
// append fails, the entries gathered so far are returned; with a count of 0 the list is null.
HeaderList makeHeaderList(const char* const* lines, uint32_t count) {
    HeaderList list(nullptr, &curl_slist_free_all);
    for (uint32_t i = 0; i < count; ++i) {
        curl_slist* longer = curl_slist_append(list.get(), lines[i]);
        if (!longer) {
            break;
        }
        // Appending to a list that has entries returns the same head. Resetting without the
        // release would free the list that was just extended and keep a dangling pointer to it.
        list.release();
        list.reset(longer);
    }
    return list;
}

// libcurl builds its version text in one static buffer on every call, so concurrent requests
// would race on it: take it once.
const char* userAgent() {
    static const std::string text = curl_version();
    return text.c_str();
}

// One GET or POST of the helpers: the request's own options are set already.
class Request {
public:
    // Applies the limits and the abandon hook before a helper adds options of its own through
    // session(). The url pointer is kept for the overflow message, so the caller's string must
    // live until perform returns. A null name leaves the record's name as it was, and an empty
    // abandon installs no hook.
    Request(const char* name, const char* url, const TransferLimits& limits,
            const Core::Abandon& abandon)
        : record_(std::make_unique<zrcurl::response>()), url_(url), limit_(limits.replyBytes),
          body_(record_->body, limit_), headers_(record_->headers, limit_), abandon_(abandon) {
        if (name) {
            record_->name = name;
        }
        session_.setopt(CURLOPT_URL, url);
        applyLimits(session_.handle(), limits);
        if (abandon_) {
            zrcurl::abandon_when(session_, abandon_);
        }
    }

    zrcurl::session& session() { return session_; }

    // The settings every helper makes after its own, in this order; then the transfer, whose
    // result goes to result when given.
    std::unique_ptr<zrcurl::response> perform(const std::string& credential,
                                              CURLcode* result = nullptr) {
        // An explicit authority replaces the system's; verification itself stays on.
        const std::string authority = paths::caBundleFile();
        // The write targets are members of this object, so it must stay in place while the
        // transfer runs. The body and the headers go to separate buffers, each with the full reply
        // limit.
        session_.setopt(CURLOPT_USERPWD, credential.c_str(), !credential.empty())
            .setopt(CURLOPT_USERAGENT, userAgent())
            .setopt(CURLOPT_TCP_KEEPALIVE, 1L)
            .setopt(CURLOPT_WRITEFUNCTION, &BoundedText::write)
            .setopt(CURLOPT_WRITEDATA, &body_)
            .setopt(CURLOPT_HEADERFUNCTION, &BoundedText::write)
            .setopt(CURLOPT_HEADERDATA, &headers_)
            .setopt(CURLOPT_CAINFO, authority.c_str(), !authority.empty());
        // Asked once before starting, so a request made while quitting opens no connection. It
        // then reports the same code as a transfer stopped midway.
        const CURLcode code =
            abandon_ && abandon_() ? CURLE_ABORTED_BY_CALLBACK : session_.perform();
        if (result) {
            *result = code;
        }
        // A failed transfer leaves error text and no status read from libcurl; a completed one has
        // a status, which may still be an HTTP error such as 404.
        if (code != CURLE_OK) {
            record_->error = curl_easy_strerror(code);
        } else {
            session_.getinfo(CURLINFO_RESPONSE_CODE, &record_->http_code);
        }
        if (body_.overflowed() || headers_.overflowed()) {
            logOverflow(url_, limit_);
        }
        // Gives the record away while body_ and headers_ still refer to its strings, so perform
        // can be called only once for each Request.
        return std::move(record_);
    }

private:
    // The order of the members matters: body_ and headers_ are built from record_ and limit_, so
    // those come first. session_ is last and is therefore destroyed first, while the buffers and
    // the abandon function it was given still exist.
    std::unique_ptr<zrcurl::response> record_;
    const char* url_;
    const size_t limit_;
    BoundedText body_;
    BoundedText headers_;
    const Core::Abandon abandon_;
    zrcurl::session session_;
};

// A status query: the HTTP status in httpCode; the selected value when the reply passes every
// test.
const json::Value* statusQuery(json::Document& document, const char* address,
                               const std::string& path, const std::string& credential,
                               const Core::Abandon& abandon, long& httpCode) {
    // Set before the first return, so a null address reports 0 and not the caller's old value.
    httpCode = 0;
    if (!address) {
        return nullptr;
    }
    const std::string url = address + path;
    const std::unique_ptr<zrcurl::response> reply =
        Core::httpGet(nullptr, url.c_str(), credential, abandon);
    httpCode = reply->http_code;
    // The status has been stored by now, so a caller can tell a refused request from a 200 whose
    // content was unusable. A body that is just the JSON literal null is turned down here too.
    if (httpCode != 200 || !json::parse(document, reply->body) || document.IsNull()) {
        return nullptr;
    }
    const json::Value* data = unwrapEnvelope(document);
    if (!data || !json::hasMember(*data, "value")) {
        return nullptr;
    }
    // Points into document, which the caller owns; parsing into that document again or destroying
    // it invalidates the pointer.
    return &json::member(*data, "value");
}

// Reads one selector's value in a document of its own.
template <typename Read>
auto readSelector(const char* location, const char* selector, const std::string& credential,
                  Read read, const Core::Abandon& abandon = {}) {
    // The document dies when this function returns, so read has to return a value of its own and
    // no pointer or reference into the JSON. It is also called when the query failed, with null.
    json::Document document(nullptr, kParseStackBytes);
    const json::Value* value = Core::queryDevice(
        document, location, std::string(kStatusPath) + selector, credential, abandon);
    return read(value);
}

// No value and a value that is not a string both come back empty, so callers cannot tell a failed
// query from an empty text.
std::string readString(const json::Value* value) {
    return value ? json::getString(*value).value_or(std::string()) : std::string();
}

// No value reads as false: a device that cannot be reached counts as neither Dante-capable nor
// Dante-active.
bool readFlag(const json::Value* value) {
    return value && json::getBool(*value);
}

std::unique_ptr<zrcurl::response> post(const char* name, const char* url,
                                       const char* const* headers, uint32_t count, const char* body,
                                       long size, const std::string& credential,
                                       const Core::Abandon& abandon, CURLcode* result = nullptr) {
    // Declared before request so that it is freed after the session; libcurl keeps only a pointer
    // to the list. The same holds for body, which CURLOPT_POSTFIELDS does not copy and which must
    // last until perform returns.
    const HeaderList list = makeHeaderList(headers, count);
    Request request(name, url, engineLimits().deviceRequest, abandon);
    // The custom method makes this a POST even without a body, as for the command sent by
    // sendCommand.
    request.session()
        .setopt(CURLOPT_POSTFIELDS, body, body != nullptr)
        .setopt(CURLOPT_POSTFIELDSIZE, size, size != 0)
        .setopt(CURLOPT_CUSTOMREQUEST, "POST")
        .setopt(CURLOPT_HTTPHEADER, list.get());
    return request.perform(credential, result);
}

// Claims the whole piece as handled, since a smaller count would make libcurl fail the transfer.
// Without a callback libcurl would write the device's reply to standard output.
size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// What the upload's progress function serves.
struct UploadProgress {
    // A reference, so the function must outlive the transfer; uploadFirmware keeps both within its
    // own call.
    const std::function<bool()>& abandon;
    std::atomic<bool>* bodyBegun;
};

int followUpload(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    const auto& progress = *static_cast<const UploadProgress*>(data);
    // libcurl counts body bytes only, once they have gone out.
    if (sent > 0 && progress.bodyBegun) {
        progress.bodyBegun->store(true);
    }
    // Anything but 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. The flag above
    // is stored first, so an upload abandoned after its first bytes is still known to have begun.
    return progress.abandon && progress.abandon() ? 1 : 0;
}

} // namespace

std::unique_ptr<zrcurl::response> getWithLimits(const char* url, const std::string& credential,
                                                const TransferLimits& limits,
                                                const std::function<bool()>& abandon) {
    Request request(nullptr, url, limits, abandon);
    // The location comes from a setting: anything but the web is refused before it is opened.
    request.session().setopt(CURLOPT_PROTOCOLS_STR, "http,https");
    return request.perform(credential);
}

std::unique_ptr<zrcurl::response> Core::httpGet(const char* name, const char* url,
                                                const std::string& credential,
                                                const Abandon& abandon) {
    Request request(name, url, engineLimits().deviceRequest, abandon);
    return request.perform(credential);
}

std::unique_ptr<zrcurl::response>
Core::httpPost(const char* name, const char* url, const char* const* headers, uint32_t count,
               const char* body, long size, const std::string& credential, const Abandon& abandon) {
    return post(name, url, headers, count, body, size, credential, abandon);
}

const json::Value* Core::queryDevice(json::Document& document, const char* address,
                                     const std::string& path, const std::string& credential,
                                     const Abandon& abandon) {
    // Dropped on return; queryUpdateState calls statusQuery itself because its callers get the
    // status too.
    long httpCode = 0;
    return statusQuery(document, address, path, credential, abandon, httpCode);
}

std::string Core::readDeviceSerial(const char* location, const std::string& credential,
                                   const Abandon& abandon) {
    return readSelector(location, "$.identity.serial", credential, readString, abandon);
}

bool Core::isDanteCapable(const char* location, const std::string& credential,
                          const Abandon& abandon) {
    return readSelector(location, "$._modules[0].state.dante_capable", credential, readFlag,
                        abandon);
}

bool Core::isDanteActive(const char* location, const std::string& credential,
                         const Abandon& abandon) {
    return readSelector(location, "$.identity.Dante", credential, readFlag, abandon);
}

std::string Core::readDeviceName(const char* location, const std::string& credential) {
    return readSelector(location, "$.identity.name", credential, readString);
}

Version Core::readDeviceFirmwareVersion(const char* location, const std::string& credential) {
    Version version;
    const std::string text = readSelector(location, "$._firmware_version", credential, readString);
    // Without a text nothing is parsed and a default Version is returned.
    if (!text.empty()) {
        version.parse(text.c_str());
    }
    return version;
}

bool Core::hasDeviceInputs(const char* location, const std::string& credential) {
    // No dot after the "$": the device expects the selector exactly so.
    return readSelector(location, "$_modules[id==14]", credential, [](const json::Value* value) {
        // Walks state, ios_info and current_nb_inputs, testing each member before reading it. A
        // device that does not answer or lacks one of them is reported as having no inputs.
        if (!value || !json::hasMember(*value, "state")) {
            return false;
        }
        const json::Value& state = json::member(*value, "state");
        if (!json::hasMember(state, "ios_info")) {
            return false;
        }
        const json::Value& info = json::member(state, "ios_info");
        if (!json::hasMember(info, "current_nb_inputs")) {
            return false;
        }
        // A count of 2 gives true; 0, or a value that is not an integer, gives false.
        return json::getInteger(json::member(info, "current_nb_inputs")).value_or(0) > 0;
    });
}

UpdateStateReply queryUpdateState(json::Document& document, const char* location,
                                  const std::string& credential,
                                  const std::function<bool()>& abandon) {
    UpdateStateReply reply;
    const json::Value* value =
        statusQuery(document, location, std::string(kStatusPath) + kUpdateStateSelector, credential,
                    abandon, reply.httpCode);
    // state is set only for an object, so a 200 with any other kind of value carries a status but
    // no state. The pointer refers into document, which must outlive the reply.
    if (value && json::isObject(*value)) {
        reply.state = value;
    }
    return reply;
}

UpdateStateReply queryFallbackUpdateState(json::Document& document, const char* location,
                                          const std::string& credential,
                                          const std::function<bool()>& abandon) {
    UpdateStateReply reply;
    if (!location) {
        return reply;
    }
    // Asks through a device command instead of the status path.
    const std::string url = deviceCommandUrl(location, "get_fwupdate_state");
    const std::unique_ptr<zrcurl::response> answer =
        Core::httpGet(nullptr, url.c_str(), credential, abandon);
    reply.httpCode = answer->http_code;
    if (reply.httpCode != 200 || !json::parse(document, answer->body) ||
        !json::isObject(document)) {
        return reply;
    }
    const json::Value* data = unwrapEnvelope(document);
    // Here the unwrapped data is itself the state, whereas queryUpdateState finds it under
    // "value".
    if (data && json::isObject(*data)) {
        reply.state = data;
    }
    return reply;
}

UploadResult uploadFirmware(const char* location, const std::string& packagePath,
                            const std::function<bool()>& abandon, std::atomic<bool>* bodyBegun) {
    // The early returns use libcurl codes with status 0, so a caller handles them like a failed
    // transfer.
    if (!location) {
        return {CURLE_URL_MALFORMAT, 0};
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        return {CURLE_FAILED_INIT, 0};
    }
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(curl.get()),
                                                               &curl_mime_free);
    curl_mimepart* part = curl_mime_addpart(form.get());
    // This is the name of the form field. The file name sent along with it is taken by
    // curl_mime_filedata from the last part of packagePath.
    curl_mime_name(part, "firmware.bin");
    // The file is not loaded here: libcurl reads it piece by piece during the transfer, so it has
    // to stay in place until the upload ends. A path that cannot be read is reported before any
    // connection is made.
    const CURLcode file = curl_mime_filedata(part, packagePath.c_str());
    if (file != CURLE_OK) {
        return {file, 0};
    }
    // An empty "Expect:" keeps libcurl from waiting for a 100 (Continue) before the body.
    const char* const expect[] = {"Expect:"};
    const HeaderList headers = makeHeaderList(expect, 1);
    const std::string url = "http://" + deviceCommandUrl(location, "upload");
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    applyLimits(handle, engineLimits().upload);
    // libcurl calls it at least once a second, also while the device says nothing, and after
    // every piece of the body it sends.
    UploadProgress progress{abandon, bodyBegun};
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &followUpload);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &progress);
    // curl_easy_perform blocks until the upload ends, which keeps progress, form, headers and
    // abandon valid for as long as libcurl uses them. The status is fetched only after a completed
    // transfer, so code has to be checked before httpCode.
    UploadResult result;
    result.code = curl_easy_perform(handle);
    if (result.code == CURLE_OK) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.httpCode);
    }
    return result;
}

bool Core::sendCommand(ProductPtr product, const std::string& command, CommandReply* reply) {
    CommandReply answer;
    bool uploadable = false;
    // A null product, or one that is not uploadable firmware, sends nothing; answer then keeps its
    // defaults and still goes to reply.
    if (product && product->isFirmware(&uploadable) && uploadable) {
        const std::string url = deviceCommandUrl(product->location(), command.c_str());
        // The one command is the reboot after a completed upload. That upload has earned it even
        // once quitting's grace is over, so nothing abandons it; its own limits bound it.
        CURLcode code = CURLE_OK;
        const std::unique_ptr<zrcurl::response> response =
            post(nullptr, url.c_str(), kJsonContentType, 1, nullptr, 0, credential(), {}, &code);
        // Kept beside the status so that a caller can tell a connection that failed from a device
        // that refused.
        answer.transferCode = static_cast<int>(code);
        answer.httpCode = response->http_code;
    }
    if (reply) {
        *reply = answer;
    }
    // Only 200 counts as success; another 2xx status such as 204 does not.
    return answer.httpCode == 200;
}

} // namespace zr::portal
