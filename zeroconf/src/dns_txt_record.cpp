/*
 * Converts between string lists and TXT record bytes, where a length byte precedes each entry.
 * Building measures and checks everything before it allocates; parsing walks the bytes and gives
 * up all entries on the first bad length.
 */
#include "dns_txt_record.h"

#include "support/Log.h"

#include <cstdlib>
#include <cstring>

namespace zeroconf {
namespace {
// Longer entries are refused, although the format would carry 255 bytes.
constexpr size_t kMaxEntry = 127;
constexpr size_t kMaxTotal = 0x8000;
} // namespace

dns_txt_records::dns_txt_records(const std::vector<std::string>& entries) {
    build(entries);
}

dns_txt_records::~dns_txt_records() {
    if (data_) {
        free(data_);
        data_ = nullptr;
    }
    length_ = 0;
}

bool dns_txt_records::build(const std::vector<std::string>& entries) {
    size_t total = 0;
    for (const std::string& entry : entries) {
        if (entry.size() > kMaxEntry) {
            return false;
        }
        // Empty entries take no space and are skipped again when writing: {"a=1", "", "b"} needs 4
        // + 2 = 6 bytes, 03 a = 1 01 b.
        if (!entry.empty()) {
            total += entry.size() + 1;
        }
    }
    if (total >= kMaxTotal) {
        return false;
    }
    data_ = static_cast<unsigned char*>(malloc(total));
    // malloc(0) may return null, so null counts as failure only when bytes were needed.
    if (!data_ && total != 0) {
        return false;
    }
    length_ = total;
    unsigned char* out = data_;
    for (const std::string& entry : entries) {
        if (entry.empty()) {
            continue;
        }
        *out++ = static_cast<unsigned char>(entry.size());
        memcpy(out, entry.data(), entry.size());
        out += entry.size();
    }
    return true;
}

bool parse_txt_record(std::vector<std::string>& entries, uint16_t length,
                      const unsigned char* data) {
    entries.clear();
    if (length == 0 || !data) {
        return true;
    }
    size_t remaining = length;
    const unsigned char* position = data;
    while (remaining >= 1) {
        size_t entry = *position++;
        --remaining;
        // For 03 a = 1 05 b, the second length is 5 with one byte left, so "a=1" is discarded too.
        if (entry > remaining) {
            ZR_LOG(zr::log::Error, "Invalid TXT Record\n");
            entries.clear();
            return false;
        }
        // The explicit length keeps embedded zero bytes, and a zero length byte yields an empty
        // string.
        entries.emplace_back(reinterpret_cast<const char*>(position), entry);
        position += entry;
        remaining -= entry;
    }
    return true;
}

} // namespace zeroconf
