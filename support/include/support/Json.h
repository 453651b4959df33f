#pragma once

// The JSON layer: RapidJSON documents over our pooled allocator, with lookups that log instead
// of failing and checked readers for everything that comes from outside.

#include "support/Allocators.h"

#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstddef>
#include <locale>
#include <optional>
#include <sstream>
#include <string>

namespace zr::json {

using Value = rapidjson::GenericValue<rapidjson::UTF8<>, MemoryPoolAllocator>;
using Document =
    rapidjson::GenericDocument<rapidjson::UTF8<>, MemoryPoolAllocator, rapidjson::CrtAllocator>;

// Documents nested deeper than this are refused as unparsable.
constexpr unsigned kMaxDepth = 64;

// Parses into doc (replacing what it held). False on a parse error or on nesting deeper than
// maxDepth; the document then holds a null root.
bool parse(Document& doc, const char* text, size_t length, unsigned maxDepth = kMaxDepth);
bool parse(Document& doc, const std::string& text, unsigned maxDepth = kMaxDepth);

// The shared null value that failed lookups answer with.
const Value& nullValue();

bool isObject(const Value& value);
bool isArray(const Value& value);
// Logs "not an object [name]" when value is not an object.
bool hasMember(const Value& value, const char* name);
// The member's value; logs and answers the shared null value when it is missing.
const Value& member(const Value& value, const char* name);

// Lenient accessors: null reads as 0 / false; a kind they cannot read gives 0 / false.
int getInt(const Value& value);
bool getBool(const Value& value);

// Checked readers for outside input: no value when the kind is wrong.
std::optional<std::string> getString(const Value& value);
std::optional<int> getInteger(const Value& value); // integers that fit an int only
// The text of a string member, or fallback when it is missing or not a string (logged like
// member()).
std::string stringMember(const Value& object, const char* name, const std::string& fallback = {});
// An integer member, or fallback when it is missing or not an int.
int intMember(const Value& object, const char* name, int fallback = 0);

size_t arraySize(const Value& value);              // 0 for a non-array
const Value& at(const Value& array, size_t index); // the shared null value when out of range

// Sets value to a copy of text in the allocator's pool, with room for at least maxLength bytes.
// With no allocator, or with maxLength 0 for a non-empty text, it logs and leaves value as it
// was.
void setStringRaw(Value& value, const char* text, size_t length, MemoryPoolAllocator* allocator,
                  size_t maxLength);
// A string value made by setStringRaw with maxLength = length (null when it was refused).
Value fixedString(const char* text, size_t length, MemoryPoolAllocator* allocator);

// RapidJSON's writer with doubles printed to `precision` significant digits (17 round-trips
// every double; 2.0 is written 2). Non-finite doubles fail the write, as in the library.
template <typename OutputStream>
class Writer : public rapidjson::Writer<OutputStream> {
public:
    using Base = rapidjson::Writer<OutputStream>;
    explicit Writer(OutputStream& os, rapidjson::CrtAllocator* stackAllocator = nullptr,
                    size_t levelDepth = Base::kDefaultLevelDepth)
        : Base(os, stackAllocator, levelDepth) {}

    bool Double(double d) {
        this->Prefix(rapidjson::kNumberType);
        return this->EndValue(writeDouble(d));
    }

    int precision = 17;

private:
    bool writeDouble(double d) {
        if (!std::isfinite(d)) {
            return false;
        }
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text.precision(precision);
        text << d;
        for (char c : text.str()) {
            this->os_->Put(c);
        }
        return true;
    }
};

// Compact text of the value; empty when it holds a non-finite double.
std::string write(const Value& value);

} // namespace zr::json
