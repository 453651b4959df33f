#pragma once

// Names of the JSON layer's document types, for headers that only pass them around.
#include <rapidjson/fwd.h>

namespace zr::json {
class MemoryPoolAllocator;
using Value = rapidjson::GenericValue<rapidjson::UTF8<char>, MemoryPoolAllocator>;
using Document =
    rapidjson::GenericDocument<rapidjson::UTF8<char>, MemoryPoolAllocator, rapidjson::CrtAllocator>;
} // namespace zr::json
