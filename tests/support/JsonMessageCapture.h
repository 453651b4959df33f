#pragma once

#include "fixtures/LogCapture.h"

#include <string>
#include <vector>

namespace fixtures {

// The lines the JSON layer writes to the system log, as "<priority> <text>", while it lives.
class JsonMessageCapture {
public:
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        for (const auto& line : log_.lines()) {
            lines.push_back(std::to_string(line.priority) + " " + line.text);
        }
        return lines;
    }
    void clear() { log_.clear(); }

private:
    LogCapture log_;
};

} // namespace fixtures
