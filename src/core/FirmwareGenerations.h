#pragma once

// Engine internals: the intermediate firmware versions a sync pass looks up.

#include "core/Product.h"
#include "support/JsonFwd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zr::portal {

// The "firmware_generations" elements of a publish configuration by ID, gathered at the first
// lookup, so that a pass reads the list once however many entries ask. The document must outlive
// it. Elements that are no objects, or have no text ID, are passed over.
class FirmwareGenerations {
public:
    explicit FirmwareGenerations(const json::Value& root) : root_(root) {}

    // The record of the first element of target's ID, in array order, whose "GN" (an integer,
    // else 0, compared unsigned) is above installed; null when there is none.
    const Product::Cloud* firstAbove(const Product& target, uint32_t installed);

private:
    struct Step {
        uint32_t generation;
        const json::Value* element;
        std::shared_ptr<const Product::Cloud> record; // made at its first use
    };
    struct Candidates {
        std::vector<const json::Value*> elements; // in array order
        bool ranked = false;
        // The elements whose generation is above that of every earlier one: the first element
        // above any generation is among them, and their generations rise.
        std::vector<Step> steps;
    };

    void gather();
    static std::vector<Step>& rising(Candidates& candidates);

    const json::Value& root_;
    bool gathered_ = false;
    std::unordered_map<std::string, Candidates> byId_;
};

} // namespace zr::portal
