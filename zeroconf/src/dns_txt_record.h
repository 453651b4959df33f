#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeroconf {

// TXT record data: each entry one length byte and its bytes, nothing else.
class dns_txt_records {
public:
    // Entries that cannot be encoded leave the record empty (length 0).
    explicit dns_txt_records(const std::vector<std::string>& entries);
    virtual ~dns_txt_records();
    dns_txt_records(const dns_txt_records&) = delete;
    dns_txt_records& operator=(const dns_txt_records&) = delete;

    bool build(const std::vector<std::string>& entries);

    size_t length() const { return length_; }
    const unsigned char* data() const { return data_; }

private:
    size_t length_ = 0;
    unsigned char* data_ = nullptr;
};

// Replaces the entries with those of the rdata; false (and no entries) when a length byte runs
// past the end.
bool parse_txt_record(std::vector<std::string>& entries, uint16_t length,
                      const unsigned char* data);

} // namespace zeroconf
