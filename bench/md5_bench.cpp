// fileMd5 against OpenSSL's MD5 over the same 1 GiB file, best of several interleaved runs.

#include "support/Md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// A whole multiple of kChunk, so the write loop ends on exactly 1024 full chunks.
constexpr size_t kFileSize = size_t{1} << 30;
constexpr size_t kChunk = size_t{1} << 20;
constexpr int kRuns = 5;

// Returns false if the file cannot be created or a write comes back short; the first failed write
// ends the loop.
bool writeTestFile(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // The fixed seed gives the same bytes in every run, so results can be compared between runs.
    std::mt19937_64 random(42);
    std::unique_ptr<uint64_t[]> chunk(new uint64_t[kChunk / 8]);
    bool ok = true;
    for (size_t written = 0; ok && written < kFileSize; written += kChunk) {
        std::generate(chunk.get(), chunk.get() + kChunk / 8, random);
        ok = write(fd, chunk.get(), kChunk) == static_cast<ssize_t>(kChunk);
    }
    close(fd);
    return ok;
}

// Returns the digest as lowercase hex, the form main compares with fileMd5's result, or "?", which
// no hex digest can equal, if the file cannot be opened.
std::string opensslFileMd5(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "?";
    }
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunk]);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (ssize_t n; (n = read(fd, chunk.get(), kChunk)) > 0;) {
        EVP_DigestUpdate(ctx, chunk.get(), static_cast<size_t>(n));
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    // Two hex digits and the terminating null; the zero padding keeps a byte such as 0x0a as "0a".
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Hands the digest out besides the time, so that main can check that both sides computed the same
// thing.
template <typename F>
double secondsOf(F&& f, std::string& digest) {
    auto start = std::chrono::steady_clock::now();
    digest = f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    // A writable array, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/md5-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(folder) + "/data.bin";
    if (!writeTestFile(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }

    // Start values far above any real run, so the first measurement replaces them.
    double ours = 1e9, theirs = 1e9;
    std::string ourDigest, theirDigest;
    opensslFileMd5(path); // brings the file into the page cache
    // Taking turns exposes both sides to the same changes in machine load, and the minimum drops
    // the disturbed runs.
    for (int run = 0; run < kRuns; ++run) {
        ours = std::min(ours, secondsOf([&] { return fileMd5(path); }, ourDigest));
        theirs = std::min(theirs, secondsOf([&] { return opensslFileMd5(path); }, theirDigest));
    }
    // The file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(folder);

    // Decimal megabytes: 1073.7 for the 1 GiB file, so a best time of 2 s prints as 537 MB/s.
    const double mb = static_cast<double>(kFileSize) / 1e6;
    // The ratio divides OpenSSL's time by ours, so above 1 means fileMd5 was faster.
    printf("fileMd5: %.0f MB/s\nOpenSSL: %.0f MB/s\nratio:   %.3f\n", mb / ours, mb / theirs,
           theirs / ours);
    if (ourDigest != theirDigest) {
        fprintf(stderr, "digests differ: %s %s\n", ourDigest.c_str(), theirDigest.c_str());
        return 1;
    }
    return 0;
}
