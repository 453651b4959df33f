#include "FirmwareGenerations.h"

#include "core/PublishEntry.h"
#include "support/Json.h"

#include <algorithm>
#include <optional>

namespace zr::portal {

const Product::Cloud* FirmwareGenerations::firstAbove(const Product& target, uint32_t installed) {
    // Not before: the JSON layer tells of a missing list only when someone looked for it.
    if (!gathered_) {
        gather();
    }
    auto found = byId_.find(target.type());
    if (found == byId_.end()) {
        return nullptr;
    }
    std::vector<Step>& steps = rising(found->second);
    auto step = std::upper_bound(steps.begin(), steps.end(), installed,
                                 [](uint32_t generation, const Step& candidate) {
                                     return generation < candidate.generation;
                                 });
    if (step == steps.end()) {
        return nullptr;
    }
    // An element gives the same record to every target of its ID, however many entries ask.
    if (!step->record) {
        step->record = cloudFromEntry(target, *step->element);
    }
    return step->record.get();
}

void FirmwareGenerations::gather() {
    gathered_ = true;
    const json::Value& list = json::member(root_, "firmware_generations");
    const size_t count = json::arraySize(list);
    for (size_t i = 0; i < count; ++i) {
        const json::Value& element = json::at(list, i);
        if (!json::isObject(element)) {
            continue;
        }
        if (std::optional<std::string> id = json::getString(json::member(element, "ID"))) {
            byId_[*id].elements.push_back(&element);
        }
    }
}

// Generations are read only for the IDs that are looked up.
std::vector<FirmwareGenerations::Step>& FirmwareGenerations::rising(Candidates& candidates) {
    if (!candidates.ranked) {
        candidates.ranked = true;
        for (const json::Value* element : candidates.elements) {
            const auto generation = static_cast<uint32_t>(json::intMember(*element, "GN", 0));
            if (candidates.steps.empty() || generation > candidates.steps.back().generation) {
                candidates.steps.push_back({generation, element, nullptr});
            }
        }
    }
    return candidates.steps;
}

} // namespace zr::portal
