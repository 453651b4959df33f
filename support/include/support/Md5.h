#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

// The MD5 message digest of RFC 1321, fed incrementally.
class MD5 {
public:
    MD5();
    explicit MD5(const std::string& text);

    void update(const unsigned char* input, uint64_t length);
    void update(const char* input, uint64_t length);
    MD5& finalize();
    // 32 lower-case hexadecimal digits; empty until finalized.
    std::string hexDigest() const;

private:
    void transform(const unsigned char* blocks, size_t count);

    bool finalized_ = false;
    unsigned char buffer_[64] = {};
    uint64_t count_ = 0; // bytes so far; the bit count is written modulo 2^64
    uint32_t state_[4];
    unsigned char digest_[16] = {};
};

std::ostream& operator<<(std::ostream& out, MD5 md5);

std::string md5Hex(const std::string& data);
// Digest of the whole file, read in chunks; "?" when it cannot be opened.
std::string fileMd5(const std::string& path);
// The same, for a digest that is kept to stand for the file: none when the file cannot be
// opened or a read of it fails.
std::optional<std::string> wholeFileMd5(const std::string& path);
