// Arbitrary bytes through the JSON layer: parse, read every value with the lenient and the
// checked readers, write, and check that what we write reads back to the same text.

#include "FuzzCheck.h"
#include "support/Json.h"
#include "support/Log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using zr::json::Value;

// Names the engine looks up in the publish configuration and in device replies.
const char* const kNames[] = {"products", "firmware_generations",
                              "OS",       "ID",
                              "IV",       "IF",
                              "LK",       "GN",
                              "MD5",      "RN",
                              "LA",       "",
                              "status",   "state"};

void readValue(const Value& value) {
    zr::json::getInt(value);
    zr::json::getBool(value);
    if (auto text = zr::json::getString(value)) {
        FUZZ_CHECK(text->size() == value.GetStringLength());
    }
    zr::json::getInteger(value);
    zr::json::isObject(value);
    zr::json::isArray(value);
}

void walk(const Value& value, unsigned depth) {
    FUZZ_CHECK(depth <= zr::json::kMaxDepth);
    readValue(value);
    for (const char* name : kNames) {
        zr::json::hasMember(value, name);
        readValue(zr::json::member(value, name));
        zr::json::stringMember(value, name, "fallback");
        zr::json::intMember(value, name, -1);
    }
    size_t size = zr::json::arraySize(value);
    for (size_t i = 0; i < size; ++i) {
        walk(zr::json::at(value, i), depth + 1);
    }
    FUZZ_CHECK(zr::json::at(value, size).IsNull());
    if (value.IsObject()) {
        for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
            std::string name(it->name.GetString(), it->name.GetStringLength());
            // Names are looked up as C strings, so one holding "\u0000" cannot be found.
            FUZZ_CHECK(zr::json::hasMember(value, name.c_str()) ||
                       name.find('\0') != std::string::npos);
            walk(it->value, depth + 1);
        }
    }
}

void quiet(int, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setSystemLogWriter(&quiet);
    const char* text = reinterpret_cast<const char*>(data);

    zr::json::Document doc;
    if (!zr::json::parse(doc, text, size)) {
        FUZZ_CHECK(doc.IsNull());
    }
    walk(doc, 0);

    zr::json::Value copy = zr::json::fixedString(text, size, &doc.GetAllocator());
    FUZZ_CHECK(copy.IsString() && copy.GetStringLength() == size);

    const std::string written = zr::json::write(doc);
    zr::json::Document again;
    FUZZ_CHECK(zr::json::parse(again, written));
    // A double such as -0.0 is written as an integer and reads back as one, so the text is
    // stable from the second round on.
    const std::string rewritten = zr::json::write(again);
    zr::json::Document third;
    FUZZ_CHECK(zr::json::parse(third, rewritten));
    FUZZ_CHECK(zr::json::write(third) == rewritten);
    return 0;
}
