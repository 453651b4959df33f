// Arbitrary TXT rdata through the decoder; whatever it accepts must encode back to the same
// entries (empty ones dropped) whenever the encoder's limits allow.

#include "dns_txt_record.h"

#include "support/Log.h"

#include <cstdlib>
#include <cstring>

namespace {
void quiet(int, const char*) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setSystemLogWriter(&quiet);
    if (size > 0xffff) {
        return 0;
    }
    std::vector<std::string> entries;
    if (!zeroconf::parse_txt_record(entries, static_cast<uint16_t>(size), data)) {
        if (!entries.empty()) {
            abort();
        }
        return 0;
    }
    std::vector<std::string> kept;
    size_t total = 0;
    for (const std::string& entry : entries) {
        if (entry.size() > 127) {
            return 0;
        }
        if (!entry.empty()) {
            kept.push_back(entry);
            total += entry.size() + 1;
        }
    }
    if (total >= 0x8000) {
        return 0;
    }
    zeroconf::dns_txt_records encoded(entries);
    if (encoded.length() != total) {
        abort();
    }
    std::vector<std::string> again;
    if (!zeroconf::parse_txt_record(again, static_cast<uint16_t>(encoded.length()),
                                    encoded.data()) ||
        again != kept) {
        abort();
    }
    return 0;
}
