/*
 * Parses a property list file with libplist and either renders the whole tree as indented text or
 * collects the string values of its top-level dictionary. Both public functions load the file into
 * a tree held by one owning pointer and walk it through borrowed nodes, which stay valid only
 * while that root lives. Dictionaries are visited in key order, so the output does not depend on
 * the order in the file. Strings that libplist allocates are copied and freed on the way.
 */
#include "platform/PropertyList.h"

#include "platform/FileRead.h"

#include <plist/plist.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
namespace {

// plist_free releases a node with everything below it, so only a root may be held this way, never
// a child.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Null when the file cannot be read, is empty or does not parse. The size bound is what makes the
// narrowing to 32 bits below lossless.
PlistPtr load(const std::string& path) {
    const std::optional<std::string> data = readWholeFile(path, UINT32_MAX);
    if (!data || data->empty()) {
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
    return PlistPtr(root);
}

// Takes ownership of a string allocated by libplist and frees it; null becomes an empty string.
std::string takeString(char* text) {
    std::string result = text ? text : "";
    free(text);
    return result;
}

// The returned nodes still belong to dict and must not be freed.
std::vector<std::pair<std::string, plist_t>> sortedEntries(plist_t dict) {
    std::map<std::string, plist_t> entries;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        // A null value is how libplist reports that the iterator has passed the last entry.
        if (!value) {
            free(key);
            break;
        }
        entries.emplace(takeString(key), value);
    }
    free(it);
    return {entries.begin(), entries.end()};
}

// Declared ahead because print and printContainerBody call each other for nested containers.
void print(plist_t node, int indent, std::string& out);

// Writes one line per child, two columns deeper than the container; print adds the brackets around
// them. A dictionary holding "a" with the array [true] at indent 0 gives "a" => [ at column 2, 0
// => 1 at column 4, and the closing ] back at column 2.
void printContainerBody(plist_t node, int indent, std::string& out) {
    const std::string pad(static_cast<size_t>(indent + 2), ' ');
    if (plist_get_node_type(node) == PLIST_DICT) {
        for (const auto& [key, value] : sortedEntries(node)) {
            out += pad + "\"" + key + "\" => ";
            print(value, indent + 2, out);
            out += "\n";
        }
    } else {
        uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i) {
            out += pad + std::to_string(i) + " => ";
            print(plist_array_get_item(node, i), indent + 2, out);
            out += "\n";
        }
    }
}

// Appends the node without a newline at its end, so that a value can follow its key on the same
// line; the caller ends the line.
void print(plist_t node, int indent, std::string& out) {
    char number[64];
    switch (plist_get_node_type(node)) {
    case PLIST_DICT:
    case PLIST_ARRAY: {
        const bool dict = plist_get_node_type(node) == PLIST_DICT;
        out += dict ? "{\n" : "[\n";
        printContainerBody(node, indent, out);
        out += std::string(static_cast<size_t>(indent), ' ') + (dict ? "}" : "]");
        break;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        out += "\"" + takeString(text) + "\"";
        break;
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        out += value ? "1" : "0";
        break;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        snprintf(number, sizeof number, "%" PRIu64, value);
        out += number;
        break;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        // %g keeps six significant digits, so 0.1234567 prints as 0.123457.
        snprintf(number, sizeof number, "%g", value);
        out += number;
        break;
    }
    // Types without a case above, such as dates and raw data, show only this placeholder.
    default:
        out += "<>";
        break;
    }
}

} // namespace

// An empty result means that loading failed; an empty dictionary still prints its two brackets.
std::string printPropertyList(const std::string& path) {
    PlistPtr root = load(path);
    if (!root) {
        return {};
    }
    std::string out;
    print(root.get(), 0, out);
    out += "\n";
    return out;
}

// Entries of other types are skipped and nested containers are not searched. A failed load and a
// root that is not a dictionary both give an empty map.
std::map<std::string, std::string> readPropertyListStrings(const std::string& path) {
    std::map<std::string, std::string> values;
    PlistPtr root = load(path);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        return values;
    }
    for (const auto& [key, value] : sortedEntries(root.get())) {
        if (plist_get_node_type(value) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            values[key] = takeString(text);
        }
    }
    return values;
}

} // namespace platform
