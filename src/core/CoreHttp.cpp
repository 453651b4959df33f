#include "core/Core.h"

#include "support/Json.h"
#include "support/Paths.h"

#include <curl/curl.h>

#include <memory>

namespace zr::portal {

namespace {

// Status queries, commands and the publish fetch: a peer that accepts the connection and then
// says nothing must not hold the calling thread (discovery, poll, sync) for ever.
constexpr long kConnectTimeoutSeconds = 5;
constexpr long kStallSeconds = 10;
// The upload: a device may answer only once it has written its flash, so only a generous limit.
constexpr long kUploadConnectTimeoutSeconds = 10;
constexpr long kUploadStallSeconds = 15 * 60;
constexpr long kUploadBufferBytes = 2 * 1024 * 1024;

constexpr size_t kParseStackBytes = 1024;
constexpr const char* kStatusPath = "/API/get_device_status:";
constexpr const char* kUpdateStateSelector = "$._firmware_update.state";
const char* const kJsonContentType[] = {"Content-Type: application/json"};

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

HeaderList makeHeaderList(const char* const* lines, uint32_t count) {
    HeaderList list(nullptr, &curl_slist_free_all);
    for (uint32_t i = 0; i < count; ++i) {
        curl_slist* longer = curl_slist_append(list.get(), lines[i]);
        if (!longer) {
            break;
        }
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

// What the GET and POST helpers set after their own options, in this order.
void setCommonOptions(zrcurl::session& session, zrcurl::response& record,
                      const std::string& credential) {
    // An explicit authority replaces the system's; verification itself stays on.
    const std::string authority = paths::caBundleFile();
    session.setopt(CURLOPT_USERPWD, credential.c_str(), !credential.empty())
        .setopt(CURLOPT_USERAGENT, userAgent())
        .setopt(CURLOPT_TCP_KEEPALIVE, 1L)
        .setopt(CURLOPT_WRITEFUNCTION, &zrcurl::session::write_to_string)
        .setopt(CURLOPT_WRITEDATA, &record.body)
        .setopt(CURLOPT_HEADERDATA, &record.headers)
        .setopt(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
        .setopt(CURLOPT_LOW_SPEED_LIMIT, 1L)
        .setopt(CURLOPT_LOW_SPEED_TIME, kStallSeconds)
        .setopt(CURLOPT_NOSIGNAL, 1L)
        .setopt(CURLOPT_CAINFO, authority.c_str(), !authority.empty());
}

std::unique_ptr<zrcurl::response> newRecord(const char* name) {
    auto record = std::make_unique<zrcurl::response>();
    if (name) {
        record->name = name;
    }
    return record;
}

void performInto(zrcurl::session& session, zrcurl::response& record) {
    const CURLcode code = session.perform();
    if (code != CURLE_OK) {
        record.error = curl_easy_strerror(code);
    } else {
        session.getinfo(CURLINFO_RESPONSE_CODE, &record.http_code);
    }
}

// A status query: the HTTP status in httpCode; the selected value when the reply passes every
// test.
const json::Value* statusQuery(json::Document& document, const char* address,
                               const std::string& path, const std::string& credential,
                               long& httpCode) {
    httpCode = 0;
    if (!address) {
        return nullptr;
    }
    const std::string url = address + path;
    const std::unique_ptr<zrcurl::response> reply = Core::httpGet(nullptr, url.c_str(), credential);
    httpCode = reply->http_code;
    if (httpCode != 200 || !json::parse(document, reply->body) || document.IsNull()) {
        return nullptr;
    }
    if (!json::hasMember(document, "error") ||
        json::getString(json::member(document, "error")) != std::string("Success") ||
        !json::hasMember(document, "data")) {
        return nullptr;
    }
    const json::Value& data = json::member(document, "data");
    if (!json::hasMember(data, "value")) {
        return nullptr;
    }
    return &json::member(data, "value");
}

// Reads one selector's value in a document of its own.
template <typename Read>
auto readSelector(const char* location, const char* selector, const std::string& credential,
                  Read read) {
    json::Document document(nullptr, kParseStackBytes);
    const json::Value* value =
        Core::queryDevice(document, location, std::string(kStatusPath) + selector, credential);
    return read(value);
}

std::string readString(const json::Value* value) {
    return value ? json::getString(*value).value_or(std::string()) : std::string();
}

bool readFlag(const json::Value* value) {
    return value && json::getBool(*value);
}

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

} // namespace

std::unique_ptr<zrcurl::response> Core::httpGet(const char* name, const char* url,
                                                const std::string& credential) {
    std::unique_ptr<zrcurl::response> record = newRecord(name);
    zrcurl::session session;
    session.setopt(CURLOPT_URL, url);
    setCommonOptions(session, *record, credential);
    performInto(session, *record);
    return record;
}

std::unique_ptr<zrcurl::response> Core::httpPost(const char* name, const char* url,
                                                 const char* const* headers, uint32_t count,
                                                 const char* body, long size,
                                                 const std::string& credential) {
    std::unique_ptr<zrcurl::response> record = newRecord(name);
    const HeaderList list = makeHeaderList(headers, count);
    zrcurl::session session;
    session.setopt(CURLOPT_URL, url)
        .setopt(CURLOPT_POSTFIELDS, body, body != nullptr)
        .setopt(CURLOPT_POSTFIELDSIZE, size, size != 0)
        .setopt(CURLOPT_CUSTOMREQUEST, "POST")
        .setopt(CURLOPT_HTTPHEADER, list.get());
    setCommonOptions(session, *record, credential);
    performInto(session, *record);
    return record;
}

const json::Value* Core::queryDevice(json::Document& document, const char* address,
                                     const std::string& path, const std::string& credential) {
    long httpCode = 0;
    return statusQuery(document, address, path, credential, httpCode);
}

std::string Core::readDeviceSerial(const char* location, const std::string& credential) {
    return readSelector(location, "$.identity.serial", credential, readString);
}

bool Core::isDanteCapable(const char* location, const std::string& credential) {
    return readSelector(location, "$._modules[0].state.dante_capable", credential, readFlag);
}

bool Core::isDanteActive(const char* location, const std::string& credential) {
    return readSelector(location, "$.identity.Dante", credential, readFlag);
}

std::string Core::readDeviceName(const char* location, const std::string& credential) {
    return readSelector(location, "$.identity.name", credential, readString);
}

Version Core::readDeviceFirmwareVersion(const char* location, const std::string& credential) {
    Version version;
    const std::string text = readSelector(location, "$._firmware_version", credential, readString);
    if (!text.empty()) {
        version.parse(text.c_str());
    }
    return version;
}

bool Core::hasDeviceInputs(const char* location, const std::string& credential) {
    // No dot after the "$": the device expects the selector exactly so.
    return readSelector(location, "$_modules[id==14]", credential, [](const json::Value* value) {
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
        return json::getInteger(json::member(info, "current_nb_inputs")).value_or(0) > 0;
    });
}

Core::UpdateStateReply Core::queryUpdateState(json::Document& document, const char* location,
                                              const std::string& credential) {
    UpdateStateReply reply;
    const json::Value* value =
        statusQuery(document, location, std::string(kStatusPath) + kUpdateStateSelector, credential,
                    reply.httpCode);
    if (value && json::isObject(*value)) {
        reply.state = value;
    }
    return reply;
}

Core::UpdateStateReply Core::queryFallbackUpdateState(json::Document& document,
                                                      const char* location,
                                                      const std::string& credential) {
    UpdateStateReply reply;
    if (!location) {
        return reply;
    }
    const std::string url = std::string(location) + ":8080/commands/get_fwupdate_state";
    const std::unique_ptr<zrcurl::response> answer = httpGet(nullptr, url.c_str(), credential);
    reply.httpCode = answer->http_code;
    if (reply.httpCode != 200 || !json::parse(document, answer->body) ||
        !json::isObject(document) || !json::hasMember(document, "error") ||
        json::getString(json::member(document, "error")) != std::string("Success") ||
        !json::hasMember(document, "data")) {
        return reply;
    }
    const json::Value& data = json::member(document, "data");
    if (json::isObject(data)) {
        reply.state = &data;
    }
    return reply;
}

int Core::uploadFirmware(const char* location, const std::string& packagePath) {
    if (!location) {
        return CURLE_URL_MALFORMAT;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        return CURLE_FAILED_INIT;
    }
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(curl.get()),
                                                               &curl_mime_free);
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, "firmware.bin");
    const CURLcode file = curl_mime_filedata(part, packagePath.c_str());
    if (file != CURLE_OK) {
        return file;
    }
    // An empty "Expect:" keeps libcurl from waiting for a 100 (Continue) before the body.
    const char* const expect[] = {"Expect:"};
    const HeaderList headers = makeHeaderList(expect, 1);
    const std::string url = std::string("http://") + location + ":8080/commands/upload";
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kUploadConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kUploadStallSeconds);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    return curl_easy_perform(handle);
}

bool Core::sendCommand(ProductPtr product, const std::string& command) {
    bool uploadable = false;
    if (!product || !product->isFirmware(&uploadable) || !uploadable) {
        return false;
    }
    const std::string url = product->location() + ":8080/commands/" + command;
    const std::unique_ptr<zrcurl::response> reply =
        httpPost(nullptr, url.c_str(), kJsonContentType, 1, nullptr, 0, credential());
    return reply->http_code == 200;
}

} // namespace zr::portal
