#include "support/Md5.h"

#include "fixtures/ChildProcess.h"
#include "fixtures/TempHome.h"
#include "support/BackgroundMd5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Known {
    std::string text;
    const char* digest;
};

// RFC 1321 appendix A.5, then texts whose padding falls on either side of the length field.
const std::vector<Known>& knownDigests() {
    static const std::vector<Known> known = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    };
    return known;
}

TEST(Md5, KnownDigests) {
    for (const Known& k : knownDigests()) {
        EXPECT_EQ(md5Hex(k.text), k.digest) << "length " << k.text.size();
    }
}

TEST(Md5, PiecewiseFeedingMatchesOneCall) {
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        data += static_cast<char>(i * 131 + 7);
    }
    const std::string whole = md5Hex(data);
    // Piece sizes that land just before, on and just after block boundaries, and across them.
    for (size_t piece : {1, 7, 55, 63, 64, 65, 127, 128, 129, 999}) {
        MD5 md5;
        for (size_t at = 0; at < data.size(); at += piece) {
            md5.update(data.data() + at, std::min(piece, data.size() - at));
        }
        EXPECT_EQ(md5.finalize().hexDigest(), whole) << "pieces of " << piece;
    }
    // Uneven cuts: fill a partial buffer exactly, then feed several whole blocks at once.
    MD5 md5;
    md5.update(data.data(), 10);
    md5.update(data.data() + 10, 54);
    md5.update(data.data() + 64, 0);
    md5.update(data.data() + 64, 3 * 64 + 5);
    md5.update(data.data() + 261, data.size() - 261);
    EXPECT_EQ(md5.finalize().hexDigest(), whole);
}

TEST(Md5, DigestOnlyOnceFinalized) {
    MD5 md5;
    md5.update("abc", 3);
    EXPECT_EQ(md5.hexDigest(), "");
    md5.finalize();
    md5.finalize();
    EXPECT_EQ(md5.hexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5File, MissingEmptyAndBinary) {
    fixtures::TempHome home;
    EXPECT_EQ(fileMd5(home.file("missing")), "?");

    fixtures::writeFile(home.file("empty"), "");
    EXPECT_EQ(fileMd5(home.file("empty")), "d41d8cd98f00b204e9800998ecf8427e");

    // Longer than one read chunk, with bytes a text-mode read would change.
    std::string content;
    for (size_t i = 0; i < 3 * 1024 * 1024 + 17; ++i) {
        content += "\r\n\0\x1a\xff"[i % 5];
    }
    fixtures::writeFile(home.file("binary"), content);
    EXPECT_EQ(fileMd5(home.file("binary")), md5Hex(content));
}

// A digest kept to stand for a file must be of all of it: a read that fails gives none.
TEST(Md5File, WholeDigestOnlyOfAWholeRead) {
    fixtures::TempHome home;
    fixtures::writeFile(home.file("package"), "abc");
    ASSERT_EQ(mkdir(home.file("folder").c_str(), 0755), 0);
    const struct {
        const char* name;
        std::string plain;
        std::optional<std::string> whole;
    } rows[] = {
        {"package", "900150983cd24fb0d6963f7d28e17f72", "900150983cd24fb0d6963f7d28e17f72"},
        {"missing", "?", std::nullopt},
        // Opens, but its first read fails (EISDIR): the plain digest is of nothing read.
        {"folder", "d41d8cd98f00b204e9800998ecf8427e", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fileMd5(home.file(row.name)), row.plain);
        EXPECT_EQ(wholeFileMd5(home.file(row.name)), row.whole);
    }
}

TEST(BackgroundMd5, SameDigestAsHashingInPlace) {
    constexpr size_t kBlock = BackgroundMd5::kBlockBytes;
    // More than every block at once, so the feeder also waits for blocks to come back.
    const size_t longest = BackgroundMd5::kBlocks * kBlock + 3;
    std::string data(longest, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 131 + i / 977);
    }
    // Lengths around MD5's 64-byte block and the hashing block; pieces of libcurl's write size,
    // an uneven size and all at once.
    for (size_t length : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, kBlock - 1,
                          kBlock, kBlock + 1, longest}) {
        const std::string bytes = data.substr(0, length);
        for (size_t piece : {size_t{16384}, size_t{7}, length}) {
            BackgroundMd5 md5;
            for (size_t at = 0; at < length; at += piece) {
                md5.update(bytes.data() + at, std::min(piece, length - at));
            }
            EXPECT_EQ(md5.finish(), md5Hex(bytes)) << length << " bytes in pieces of " << piece;
        }
    }
}

TEST(BackgroundMd5, LeftUnfinished) {
    const std::string data(3 * BackgroundMd5::kBlockBytes, 'x');
    BackgroundMd5 md5;
    md5.update(data.data(), data.size());
    // The destructor drops what is still queued and ends the thread.
}

// The first 32 characters md5sum prints for the file.
std::string md5sumOf(const std::string& path) {
    return fixtures::runTool({"md5sum", path}).output.substr(0, 32);
}

TEST(Md5File, SparseFileLargerThan4GiB) {
    fixtures::TempHome home;
    const std::string path = home.file("large.bin");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = (off_t{1} << 32) + 4097;
    ASSERT_EQ(ftruncate(fd, size), 0);
    // Marks at the start, around the 4 GiB boundary and in the last partial block, so a length
    // or offset kept in 32 bits changes the digest.
    for (off_t at : {off_t{0}, (off_t{1} << 32) - 3, size - 5}) {
        ASSERT_EQ(pwrite(fd, "mark!", 5, at), 5);
    }
    close(fd);

    const std::string expected = md5sumOf(path);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(fileMd5(path), expected);
}

} // namespace
