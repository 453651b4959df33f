/*
 * Holds the engine-wide limits behind a mutex, with a scoped override, and provides helpers for
 * device command URLs and reply envelopes.
 */
#include "DeviceProtocol.h"

#include "support/Json.h"

#include <mutex>

namespace zr::portal {

namespace {

std::mutex g_limitsMutex;
EngineLimits g_limits = kEngineLimits;

void putInForce(const EngineLimits& limits) {
    std::lock_guard<std::mutex> lock(g_limitsMutex);
    g_limits = limits;
}

} // namespace

EngineLimits engineLimits() {
    std::lock_guard<std::mutex> lock(g_limitsMutex);
    return g_limits;
}

// The old limits are saved before the new ones apply, so nested overrides must end in reverse
// order.
ScopedEngineLimits::ScopedEngineLimits(const EngineLimits& limits) : previous_(engineLimits()) {
    putInForce(limits);
}

ScopedEngineLimits::~ScopedEngineLimits() {
    putInForce(previous_);
}

// Location "host" and command "reboot" give "host:8080/commands/reboot".
std::string deviceCommandUrl(const std::string& location, const char* command) {
    return location + ":8080/commands/" + command;
}

const json::Value* unwrapEnvelope(const json::Value& root) {
    if (!json::hasMember(root, "error") ||
        json::getString(json::member(root, "error")) != std::string("Success") ||
        !json::hasMember(root, "data")) {
        return nullptr;
    }
    return &json::member(root, "data");
}

} // namespace zr::portal
