#pragma once

// The JSON layer: RapidJSON documents over our pooled allocator, with lookups that log instead
// of failing and checked readers for everything that comes from outside.

#include "support/Allocators.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <optional>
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

size_t arraySize(const Value& value);                 // 0 for a non-array
const Value& at(const Value& array, size_t index);    // the shared null value when out of range

// Compact text of the value; doubles with 17 significant digits.
std::string write(const Value& value);

} // namespace zr::json
