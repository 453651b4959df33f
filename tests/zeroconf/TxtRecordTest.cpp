/*
 * Pins down the TXT record format in both directions. Encoding turns a list of strings into
 * length-prefixed bytes and yields nothing at all when a limit is broken; decoding splits such
 * bytes again and is more lenient about entry length. Tables hold the ordinary and malformed
 * inputs, and separate tests probe the size limits.
 */
#include "dns_txt_record.h"

#include "fixtures/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;
using Entries = std::vector<std::string>;

Bytes encode(const Entries& entries) {
    zeroconf::dns_txt_records record(entries);
    return Bytes(record.data(), record.data() + record.length());
}

// Takes ints so that length bytes and character literals can share one list without narrowing
// errors.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values) {
        bytes.push_back(static_cast<unsigned char>(v));
    }
    return bytes;
}

TEST(TxtEncode, Table) {
    struct Case {
        const char* what;
        Entries entries;
        Bytes expected;
    };
    // Ten bytes for txtvers=1 with its length, plus seven for path=/ with its own, make 17.
    Bytes seventeen =
        bytesOf({9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1', 6, 'p', 'a', 't', 'h', '=', '/'});
    // Parentheses matter here: this is one byte of value 127, the length prefix, not two bytes.
    Bytes max127(1, 127);
    max127.insert(max127.end(), 127, 'x');
    std::vector<Case> cases = {
        {"empty entry vanishes, order kept", {"txtvers=1", "", "path=/"}, seventeen},
        {"127 bytes is the longest entry", {std::string(127, 'x')}, max127},
        {"128 bytes empties everything", {"a=1", std::string(128, 'x'), "b=2"}, {}},
        {"empty list", {}, {}},
        {"empty strings only", {"", ""}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.entries), c.expected) << c.what;
    }
}

TEST(TxtEncode, TotalLimitIs32767Bytes) {
    // 255 entries of 127 bytes take 255 * 128 bytes; one of 126 bytes brings it to 32767.
    Entries entries(255, std::string(127, 'k'));
    entries.push_back(std::string(126, 'k'));
    EXPECT_EQ(zeroconf::dns_txt_records(entries).length(), 32767u);

    // One more byte gives 32768, and the whole record becomes empty rather than being cut short.
    entries.back() += 'k';
    EXPECT_EQ(zeroconf::dns_txt_records(entries).length(), 0u);
}

TEST(TxtDecode, Table) {
    struct Case {
        const char* what;
        Bytes data;
        bool ok;
        Entries expected;
    };
    // A zero length byte is a valid empty entry. A length beyond the remaining bytes, such as 5
    // with two left, rejects the record, including entries already read.
    std::vector<Case> cases = {
        {"encoded form", encode({"txtvers=1", "", "path=/"}), true, {"txtvers=1", "path=/"}},
        {"empty entry inside",
         bytesOf({3, 'a', '=', '1', 0, 3, 'b', '=', '2'}),
         true,
         {"a=1", "", "b=2"}},
        {"single zero byte", bytesOf({0}), true, {""}},
        {"length past the end", bytesOf({5, 'a', 'b'}), false, {}},
        {"good entry then a bad one", bytesOf({3, 'a', '=', '1', 4, 'x'}), false, {}},
    };
    for (const Case& c : cases) {
        fixtures::LogCapture log;
        // The stale entry shows that the output is replaced even when decoding fails.
        Entries entries = {"stale"};
        bool ok = zeroconf::parse_txt_record(entries, static_cast<uint16_t>(c.data.size()),
                                             c.data.data());
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(entries, c.expected) << c.what;
        EXPECT_EQ(log.count("Invalid TXT Record\n"), c.ok ? 0u : 1u) << c.what;
    }
}

TEST(TxtDecode, EmptyInputAndLongEntries) {
    Entries entries = {"stale"};
    EXPECT_TRUE(zeroconf::parse_txt_record(entries, 0, nullptr));
    EXPECT_TRUE(entries.empty());

    // 255 is the largest length one byte can state, and the decoder accepts it although the
    // encoder stops at 127.
    Bytes data(1, 255);
    data.insert(data.end(), 255, 'v');
    EXPECT_TRUE(
        zeroconf::parse_txt_record(entries, static_cast<uint16_t>(data.size()), data.data()));
    EXPECT_EQ(entries, Entries{std::string(255, 'v')});
}

} // namespace
