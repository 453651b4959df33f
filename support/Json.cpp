/*
 * Parses JSON text into a document, reads values leniently and writes them back as text. parse()
 * runs the library's reader through DepthLimit, which counts nesting and passes number texts to
 * number() before the events reach the document. The accessors don't fail on a wrong type or a
 * missing member: they give a shared null value, a default or an empty optional, so lookups can be
 * chained.
 */
#include "support/Json.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace zr::json {

namespace {

// Iterative, so no input can exhaust the stack while parsing; the depth limit also bounds the
// recursion of everything that walks the document afterwards (writer, copies). Numbers reach us
// as text: 1.1's full-precision conversion misbehaves on zeros such as "0e99" and its default
// one is not exact, so doubles are converted here with strtod (correctly rounded).
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// The text of a number the reader has checked against the JSON grammar, as the event the
// library would give: integers that fit 32 or 64 bits as such, everything else as a double.
// False for a double beyond the range of doubles.
template <typename Handler>
bool number(Handler& handler, const char* text, size_t length) {
    const bool minus = text[0] == '-';
    // minus counts as 0 or 1 here, which steps over the sign.
    const char* digits = text + minus;
    const char* end = text + length;
    bool integer =
        std::none_of(digits, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; });
    uint64_t value = 0;
    for (const char* p = digits; integer && p < end; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests whether value * 10 + digit still fits before it is computed. 18446744073709551615
        // passes; with a last digit of 6 the limit drops to 1844674407370955160, the test fails
        // and the number becomes a double. The wrapped value is then not used.
        integer = value <= (UINT64_MAX - digit) / 10;
        value = value * 10 + digit;
    }
    if (integer && !minus) {
        return value <= UINT32_MAX ? handler.Uint(static_cast<unsigned>(value))
                                   : handler.Uint64(value);
    }
    // A magnitude of 2147483648 is allowed because -2147483648 fits an int. "-0" also ends here,
    // as the integer 0.
    if (integer && value <= uint64_t{1} << 31) {
        return handler.Int(static_cast<int>(-static_cast<int64_t>(value)));
    }
    if (integer && value <= uint64_t{1} << 63) {
        // Negated while unsigned, since 2^63 has no positive int64_t; the result converts to the
        // smallest int64_t.
        return handler.Int64(static_cast<int64_t>(0 - value));
    }
    // A fixed "C" locale keeps the decimal point a point whatever locale the process has set.
    // Created once and kept for the life of the process.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // Given no length, strtod_l relies on the text ending in a NUL or another character that
    // cannot continue the number.
    double d = strtod_l(text, nullptr, c);
    // 1e400 becomes infinite and stops the parse; a number too small for a double is accepted as
    // zero or nearly zero.
    return !std::isinf(d) && handler.Double(d);
}

// Forwards the reader's events to the document and stops the parse past maxDepth.
class DepthLimit {
public:
    using Ch = char;
    using SizeType = rapidjson::SizeType;

    DepthLimit(Document& doc, unsigned maxDepth) : doc_(doc), maxDepth_(maxDepth) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned u) { return doc_.Uint(u); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t u) { return doc_.Uint64(u); }
    bool Double(double d) { return doc_.Double(d); }
    // With numbers parsed as strings, the reader sends every number here; the typed number events
    // above complete the handler interface.
    bool RawNumber(const Ch* s, SizeType n, bool) { return number(doc_, s, n); }
    bool String(const Ch* s, SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool Key(const Ch* s, SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    bool StartObject() { return enter() && doc_.StartObject(); }
    bool EndObject(SizeType members) {
        --depth_;
        return doc_.EndObject(members);
    }
    bool StartArray() { return enter() && doc_.StartArray(); }
    bool EndArray(SizeType elements) {
        --depth_;
        return doc_.EndArray(elements);
    }

private:
    // Runs before the document sees the start event, and false makes the reader stop. With
    // maxDepth 2, [[1]] passes and [[[1]]] fails at the third bracket; with 0 only scalars pass.
    bool enter() { return ++depth_ <= maxDepth_; }

    Document& doc_;
    unsigned maxDepth_;
    unsigned depth_ = 0;
};

struct Parse {
    const char* text;
    size_t length;
    unsigned maxDepth;

    bool operator()(Document& doc) const {
        rapidjson::MemoryStream bytes(text, length);
        // This stream skips a UTF-8 byte order mark at the start of the text.
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>
            reader;
        DepthLimit handler(doc, maxDepth);
        return !reader.Parse<kParseFlags>(input, handler).IsError();
    }
};

// Value lengths are 32-bit and the copy adds a NUL.
constexpr size_t kMaxStringLength = UINT32_MAX - 1;

} // namespace

bool parse(Document& doc, const char* text, size_t length, unsigned maxDepth) {
    // Null text is parsed as empty text, which is an error, as JSON needs a value.
    Parse generator{text ? text : "", text ? length : 0, maxDepth};
    // Populate moves the root out of the document's own stack only when the parse succeeded.
    bool parsed = false;
    // Populate returns the document, not the outcome, so the assignment keeps the result for the
    // lines below.
    auto run = [&](Document& handler) { return parsed = generator(handler); };
    doc.Populate(run);
    if (!parsed) {
        // A failed parse leaves null, not the document's earlier content.
        doc.SetNull();
    }
    return parsed;
}

bool parse(Document& doc, const std::string& text, unsigned maxDepth) {
    return parse(doc, text.data(), text.size(), maxDepth);
}

const Value& nullValue() {
    static const Value null;
    return null;
}

bool isObject(const Value& value) {
    return value.IsObject();
}

bool isArray(const Value& value) {
    return value.IsArray();
}

bool hasMember(const Value& value, const char* name) {
    if (!name) {
        name = "";
    }
    if (!value.IsObject()) {
        writeMessage("not an object [%s]\n", name);
        return false;
    }
    return value.HasMember(name);
}

// The reference points into value or to the shared null, so it must not be used after value
// changes or dies. If a name occurs twice, the first is found. A value that isn't an object is
// reported twice: for its type and for the missing member.
const Value& member(const Value& value, const char* name) {
    if (!name) {
        name = "";
    }
    if (value.IsObject()) {
        auto found = value.FindMember(name);
        if (found != value.MemberEnd()) {
            return found->value;
        }
    } else {
        writeMessage("not an object [%s]\n", name);
    }
    writeMessage("rapidJson: member %s not found; please fix it!\n", name);
    return nullValue();
}

int getInt(const Value& value) {
    // No conversion takes place: 3.0 and 3000000000 both read as 0.
    return value.IsInt() ? value.GetInt() : 0;
}

bool getBool(const Value& value) {
    if (value.IsBool()) {
        return value.GetBool();
    }
    if (value.IsDouble()) {
        return value.GetDouble() != 0.0; // NaN reads as true
    }
    // True for every integer that fits, 32-bit ones included; only those above the int64_t maximum
    // reach the next test.
    if (value.IsInt64()) {
        return value.GetInt64() != 0;
    }
    if (value.IsUint64()) {
        return value.GetUint64() != 0;
    }
    return false;
}

std::optional<std::string> getString(const Value& value) {
    if (!value.IsString()) {
        return std::nullopt;
    }
    // Built with the length, so embedded NULs survive.
    return std::string(value.GetString(), value.GetStringLength());
}

std::optional<int> getInteger(const Value& value) {
    if (!value.IsInt()) {
        return std::nullopt;
    }
    return value.GetInt();
}

std::string stringMember(const Value& object, const char* name, const std::string& fallback) {
    // The fallback also replaces a member of the wrong type. A missing one is still reported by
    // member().
    return getString(member(object, name)).value_or(fallback);
}

int intMember(const Value& object, const char* name, int fallback) {
    return getInteger(member(object, name)).value_or(fallback);
}

size_t arraySize(const Value& value) {
    return value.IsArray() ? value.Size() : 0;
}

const Value& at(const Value& array, size_t index) {
    // Anything but an array has size 0, so it ends here for every index.
    if (index >= arraySize(array)) {
        return nullValue();
    }
    return array[static_cast<rapidjson::SizeType>(index)];
}

void setStringRaw(Value& value, const char* text, size_t length, MemoryPoolAllocator* allocator,
                  size_t maxLength) {
    if (!text) {
        text = "";
        length = 0;
    }
    // The precision for %.*s must be an int, and a message holds at most 511 characters anyway.
    const int shown = static_cast<int>(std::min<size_t>(length, 511));
    // Empty text is accepted with a maxLength of 0. Each early return leaves value as it was.
    if (!allocator || (length != 0 && maxLength == 0)) {
        writeMessage("rapidjson: SetStringRaw(%.*s): error: allocator(%p) missing or "
                     "max_length(%u) == 0\n",
                     shown, text, static_cast<void*>(allocator), static_cast<unsigned>(maxLength));
        return;
    }
    // Reported only; the string is still set.
    if (allocator->allocationProhibited) {
        writeMessage("rapidjson: SetStringRaw(%.*s): error: allocation prohibited\n", shown, text);
    }
    if (length > kMaxStringLength) {
        return;
    }
    value.SetString(text, static_cast<rapidjson::SizeType>(length), *allocator);
}

Value fixedString(const char* text, size_t length, MemoryPoolAllocator* allocator) {
    Value value;
    // Passing length as the maximum means that only a missing allocator or an excessive length can
    // leave the result null.
    setStringRaw(value, text, length, allocator, length);
    return value;
}

std::string write(const Value& value) {
    rapidjson::StringBuffer buffer(nullptr, 256);
    Writer<rapidjson::StringBuffer> writer(buffer, nullptr, 32);
    // When the writer refuses a value, the partial text is dropped and the result is empty.
    if (!value.Accept(writer)) {
        return {};
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

} // namespace zr::json
