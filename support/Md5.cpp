/*
 * Computes MD5 digests of memory, strings and files. update() gathers input into 64-byte blocks
 * for transform(), which folds them into the four state words; finalize() pads the message, stores
 * the digest and closes the object, after which hexDigest() gives the text. The file functions
 * share digestOfFile(), which also tells whether the read reached the end, and differ in how they
 * report a failure.
 */
#include "support/Md5.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr size_t kReadChunk = 1 << 20;

inline uint32_t load32(const unsigned char* p) {
    // Assembled byte by byte, so neither the machine's byte order nor the alignment of p matters:
    // 78 56 34 12 gives 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t rotl(uint32_t x, int n) {
    // n must be 1 to 31; 0 would shift by the full width, which is undefined. The steps use 4 to
    // 23.
    return (x << n) | (x >> (32 - n));
}

// F and G are written so that their two halves can be computed in parallel; the results are the
// RFC's functions.
#define ZR_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The two halves are masked by z and its complement, so they share no set bit and the addition
// cannot carry: it equals an OR.
#define ZR_MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define ZR_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define ZR_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements and names a several times, so it needs plain variables as arguments
// and cannot be the unbraced body of an if.
#define ZR_MD5_STEP(f, a, b, c, d, x, s, t)                                                        \
    a += f(b, c, d) + (x) + (t);                                                                   \
    a = rotl(a, s) + (b)

} // namespace

// The starting state that the MD5 standard prescribes.
MD5::MD5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

MD5::MD5(const std::string& text) : MD5() {
    update(text.data(), text.size());
    // The digest is ready at once, and later updates are ignored.
    finalize();
}

void MD5::transform(const unsigned char* blocks, size_t count) {
    // Local copies carry the state from block to block and are stored once at the end. With a
    // count of 0 the state is unchanged.
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (; count; --count, blocks += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = load32(blocks + 4 * i);
        }
        // Kept to be added back after the 64 steps.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Instead of moving values between the four words, each step passes them in rotated order,
        // so the word being replaced goes a, d, c, b. This round takes the input words in order.
        ZR_MD5_STEP(ZR_MD5_F, a, b, c, d, x[0], 7, 0xd76aa478);
        ZR_MD5_STEP(ZR_MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756);
        ZR_MD5_STEP(ZR_MD5_F, c, d, a, b, x[2], 17, 0x242070db);
        ZR_MD5_STEP(ZR_MD5_F, b, c, d, a, x[3], 22, 0xc1bdceee);
        ZR_MD5_STEP(ZR_MD5_F, a, b, c, d, x[4], 7, 0xf57c0faf);
        ZR_MD5_STEP(ZR_MD5_F, d, a, b, c, x[5], 12, 0x4787c62a);
        ZR_MD5_STEP(ZR_MD5_F, c, d, a, b, x[6], 17, 0xa8304613);
        ZR_MD5_STEP(ZR_MD5_F, b, c, d, a, x[7], 22, 0xfd469501);
        ZR_MD5_STEP(ZR_MD5_F, a, b, c, d, x[8], 7, 0x698098d8);
        ZR_MD5_STEP(ZR_MD5_F, d, a, b, c, x[9], 12, 0x8b44f7af);
        ZR_MD5_STEP(ZR_MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1);
        ZR_MD5_STEP(ZR_MD5_F, b, c, d, a, x[11], 22, 0x895cd7be);
        ZR_MD5_STEP(ZR_MD5_F, a, b, c, d, x[12], 7, 0x6b901122);
        ZR_MD5_STEP(ZR_MD5_F, d, a, b, c, x[13], 12, 0xfd987193);
        ZR_MD5_STEP(ZR_MD5_F, c, d, a, b, x[14], 17, 0xa679438e);
        ZR_MD5_STEP(ZR_MD5_F, b, c, d, a, x[15], 22, 0x49b40821);

        // Second round: step i, from 0, takes word (5i + 1) mod 16, giving 1, 6, 11, 0 and so on.
        ZR_MD5_STEP(ZR_MD5_G, a, b, c, d, x[1], 5, 0xf61e2562);
        ZR_MD5_STEP(ZR_MD5_G, d, a, b, c, x[6], 9, 0xc040b340);
        ZR_MD5_STEP(ZR_MD5_G, c, d, a, b, x[11], 14, 0x265e5a51);
        ZR_MD5_STEP(ZR_MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
        ZR_MD5_STEP(ZR_MD5_G, a, b, c, d, x[5], 5, 0xd62f105d);
        ZR_MD5_STEP(ZR_MD5_G, d, a, b, c, x[10], 9, 0x02441453);
        ZR_MD5_STEP(ZR_MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681);
        ZR_MD5_STEP(ZR_MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
        ZR_MD5_STEP(ZR_MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6);
        ZR_MD5_STEP(ZR_MD5_G, d, a, b, c, x[14], 9, 0xc33707d6);
        ZR_MD5_STEP(ZR_MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87);
        ZR_MD5_STEP(ZR_MD5_G, b, c, d, a, x[8], 20, 0x455a14ed);
        ZR_MD5_STEP(ZR_MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905);
        ZR_MD5_STEP(ZR_MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8);
        ZR_MD5_STEP(ZR_MD5_G, c, d, a, b, x[7], 14, 0x676f02d9);
        ZR_MD5_STEP(ZR_MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

        // Third round: word (3i + 5) mod 16, giving 5, 8, 11, 14.
        ZR_MD5_STEP(ZR_MD5_H, a, b, c, d, x[5], 4, 0xfffa3942);
        ZR_MD5_STEP(ZR_MD5_H, d, a, b, c, x[8], 11, 0x8771f681);
        ZR_MD5_STEP(ZR_MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122);
        ZR_MD5_STEP(ZR_MD5_H, b, c, d, a, x[14], 23, 0xfde5380c);
        ZR_MD5_STEP(ZR_MD5_H, a, b, c, d, x[1], 4, 0xa4beea44);
        ZR_MD5_STEP(ZR_MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9);
        ZR_MD5_STEP(ZR_MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60);
        ZR_MD5_STEP(ZR_MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70);
        ZR_MD5_STEP(ZR_MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6);
        ZR_MD5_STEP(ZR_MD5_H, d, a, b, c, x[0], 11, 0xeaa127fa);
        ZR_MD5_STEP(ZR_MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085);
        ZR_MD5_STEP(ZR_MD5_H, b, c, d, a, x[6], 23, 0x04881d05);
        ZR_MD5_STEP(ZR_MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039);
        ZR_MD5_STEP(ZR_MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5);
        ZR_MD5_STEP(ZR_MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8);
        ZR_MD5_STEP(ZR_MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665);

        // Fourth round: word 7i mod 16, giving 0, 7, 14, 5.
        ZR_MD5_STEP(ZR_MD5_I, a, b, c, d, x[0], 6, 0xf4292244);
        ZR_MD5_STEP(ZR_MD5_I, d, a, b, c, x[7], 10, 0x432aff97);
        ZR_MD5_STEP(ZR_MD5_I, c, d, a, b, x[14], 15, 0xab9423a7);
        ZR_MD5_STEP(ZR_MD5_I, b, c, d, a, x[5], 21, 0xfc93a039);
        ZR_MD5_STEP(ZR_MD5_I, a, b, c, d, x[12], 6, 0x655b59c3);
        ZR_MD5_STEP(ZR_MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92);
        ZR_MD5_STEP(ZR_MD5_I, c, d, a, b, x[10], 15, 0xffeff47d);
        ZR_MD5_STEP(ZR_MD5_I, b, c, d, a, x[1], 21, 0x85845dd1);
        ZR_MD5_STEP(ZR_MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4f);
        ZR_MD5_STEP(ZR_MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
        ZR_MD5_STEP(ZR_MD5_I, c, d, a, b, x[6], 15, 0xa3014314);
        ZR_MD5_STEP(ZR_MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1);
        ZR_MD5_STEP(ZR_MD5_I, a, b, c, d, x[4], 6, 0xf7537e82);
        ZR_MD5_STEP(ZR_MD5_I, d, a, b, c, x[11], 10, 0xbd3af235);
        ZR_MD5_STEP(ZR_MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
        ZR_MD5_STEP(ZR_MD5_I, b, c, d, a, x[9], 21, 0xeb86d391);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state_[0] = a;
    state_[1] = b;
    state_[2] = c;
    state_[3] = d;
}

void MD5::update(const unsigned char* input, uint64_t length) {
    if (finalized_ || length == 0) {
        return;
    }
    // The number of bytes waiting in buffer_, taken before count_ grows.
    size_t index = static_cast<size_t>(count_ % 64);
    count_ += length;
    if (index != 0) {
        // With 50 bytes waiting and 100 arriving, 14 complete the buffered block, 64 are hashed
        // straight from the input and 22 are kept for the next call.
        size_t fill = 64 - index;
        if (length < fill) {
            memcpy(buffer_ + index, input, static_cast<size_t>(length));
            return;
        }
        memcpy(buffer_ + index, input, fill);
        transform(buffer_, 1);
        input += fill;
        length -= fill;
    }
    size_t blocks = static_cast<size_t>(length / 64);
    transform(input, blocks);
    memcpy(buffer_, input + blocks * 64, static_cast<size_t>(length % 64));
}

void MD5::update(const char* input, uint64_t length) {
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize() {
    if (finalized_) {
        return *this;
    }
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // Taken before the padding, because the updates below raise count_ too. The length is kept
    // modulo 2^64 bits, as MD5 defines it.
    uint64_t bitCount = count_ * 8;
    store32(bits, static_cast<uint32_t>(bitCount));
    store32(bits + 4, static_cast<uint32_t>(bitCount >> 32));

    size_t index = static_cast<size_t>(count_ % 64);
    // Pads to 8 bytes short of a block boundary, with at least the 0x80 byte. With 3 bytes
    // waiting, 53 are added; with 60 there is no room for the length, so 60 more run into a second
    // block. The largest case, 56 waiting, needs all 64 padding bytes.
    update(padding, index < 56 ? 56 - index : 120 - index);
    // These 8 bytes complete the block, so transform() runs and nothing stays waiting.
    update(bits, 8);

    for (int i = 0; i < 4; ++i) {
        store32(digest_ + 4 * i, state_[i]);
    }
    memset(buffer_, 0, sizeof buffer_);
    count_ = 0;
    // Set only after the padding, since update() ignores input once this is true.
    finalized_ = true;
    return *this;
}

std::string MD5::hexDigest() const {
    if (!finalized_) {
        return {};
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        // High half first: 0xaf becomes "af".
        hex[2 * i] = digits[digest_[i] >> 4];
        hex[2 * i + 1] = digits[digest_[i] & 0xf];
    }
    return hex;
}

std::ostream& operator<<(std::ostream& out, MD5 md5) {
    return out << md5.hexDigest();
}

std::string md5Hex(const std::string& data) {
    return MD5(data).hexDigest();
}

namespace {

struct FileDigest {
    std::string md5;
    bool whole; // no read failed
};

// The digest of what could be read of the file at path; none when it does not open.
std::optional<FileDigest> digestOfFile(const std::string& path) {
    // Not blocking: opening a FIFO would wait for a writer that may never come.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    // Only a regular file holds a content to hash: a FIFO or a device may never end.
    struct stat status;
    // Such a file yields the digest of empty input, marked as not whole: fileMd5 returns that
    // digest, wholeFileMd5 nothing.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return FileDigest{md5Hex(std::string()), false};
    }
    // Its reads as they were without the flag, whatever the file system makes of it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Only a hint for read-ahead; the result doesn't depend on it.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[kReadChunk]);
    MD5 md5;
    bool whole = true;
    for (;;) {
        ssize_t n = ::read(fd, chunk.get(), kReadChunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // 0 is the end of the file; a negative count is a read error, after which the digest
            // covers only the bytes before it.
            whole = n == 0;
            break;
        }
        md5.update(chunk.get(), static_cast<uint64_t>(n));
    }
    ::close(fd);
    return FileDigest{md5.finalize().hexDigest(), whole};
}

} // namespace

std::string fileMd5(const std::string& path) {
    // A read that stops early hashes what was read.
    const std::optional<FileDigest> digest = digestOfFile(path);
    // "?" stands only for a file that could not be opened.
    return digest ? digest->md5 : "?";
}

std::optional<std::string> wholeFileMd5(const std::string& path) {
    std::optional<FileDigest> digest = digestOfFile(path);
    if (!digest || !digest->whole) {
        return std::nullopt;
    }
    // A member of a local is not moved on return by itself, so the move is spelled out to avoid a
    // copy.
    return std::move(digest->md5);
}
