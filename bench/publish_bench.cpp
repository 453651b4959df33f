// The evaluation of a publish configuration by a sync pass: the time a pass takes over a
// configuration twice as large, over the time for the smaller one, measured in the same run. A
// pass that grows with the configuration's size gives about 2. The pass reads the configuration
// from the cache, as when the server cannot be reached, so no network is involved:
//   build/plain/bench/publish_bench [MiB]

#include "core/Core.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/TempHome.h"
#include "support/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using namespace zr::portal;

constexpr int kRuns = 5; // the best of these counts
constexpr const char* kDevice = "VANTO-III-FIRMWARE";

// Every released entry asks for an intermediate version, which only the last of the generations
// provides: the generations below the installed one come first.
std::string longGenerations(size_t bytes) {
    std::string entries;
    std::string generations;
    for (size_t i = 0; entries.size() + generations.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        entries += std::string(i ? "," : "") + R"({"ID":")" + kDevice + R"(","IV":"2.0.0 b)" + n +
                   R"(","GN":3,"IF":"released.bin","LK":"http://127.0.0.1:9/released.bin"})";
        generations += R"({"ID":")" + std::string(kDevice) + R"(","GN":1,"IV":"1.0.0 b)" + n +
                       R"(","IF":"old.bin","LK":"http://127.0.0.1:9/old.bin"},)";
    }
    generations +=
        R"({"ID":")" + std::string(kDevice) +
        R"(","GN":2,"IV":"1.5.0 b0","IF":"step.bin","LK":"http://127.0.0.1:9/step.bin"})";
    return R"({"products":[)" + entries + R"(],"firmware_generations":[)" + generations + "]}";
}

// One generation, whose members the released entries' lookups would otherwise read again and
// again: half of the configuration is its members.
std::string wideGeneration(size_t bytes) {
    std::string entries;
    std::string filler;
    for (size_t i = 0; entries.size() < bytes / 2; ++i) {
        entries += std::string(i ? "," : "") + R"({"ID":")" + kDevice + R"(","IV":"2.0.0 b)" +
                   std::to_string(i) +
                   R"(","GN":3,"IF":"released.bin","LK":"http://127.0.0.1:9/released.bin"})";
    }
    while (filler.size() < bytes / 2) {
        filler += R"("x":0,)";
    }
    return R"({"products":[)" + entries + R"(],"firmware_generations":[{)" + filler + R"("ID":")" +
           kDevice +
           R"(","GN":2,"IV":"1.5.0 b0","IF":"step.bin","LK":"http://127.0.0.1:9/step.bin"}]})";
}

// Seconds one pass over conf takes, read from the cache.
double passSeconds(Core& core, const std::string& conf) {
    fixtures::writeFile(core.publishConfLocation(true), conf);
    core.setForceRefetch();
    const auto start = std::chrono::steady_clock::now();
    if (!core.doSync()) {
        fprintf(stderr, "the pass found no publish configuration\n");
        exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void quiet(int, const char*) {}

} // namespace

int main(int argc, char** argv) {
    const double mib = argc > 1 ? std::atof(argv[1]) : 4.0;
    const size_t bytes = static_cast<size_t>(mib * (1 << 20));
    setSystemLogWriter(&quiet);
    fixtures::TempHome home;
    Core core;
    auto* proxy = new fixtures::FakeProxy;
    // Refused at once by the transfer (http and https only): the pass reads the cache.
    proxy->set(setting::kPublishFile, "unfetchable:publish-configuration");
    core.setProxy(proxy);
    Version installed(1, 0, 0, 0);
    installed.setGeneration(1);
    core.addProduct(kDevice, "studio", "", installed);

    const struct {
        const char* what;
        std::function<std::string(size_t)> make;
    } shapes[] = {{"long generations list", longGenerations},
                  {"wide generation element", wideGeneration}};
    for (const auto& shape : shapes) {
        const std::string small = shape.make(bytes);
        const std::string large = shape.make(2 * bytes);
        double smallTime = 1e9;
        double largeTime = 1e9;
        for (int run = 0; run < kRuns; ++run) {
            smallTime = std::min(smallTime, passSeconds(core, small));
            largeTime = std::min(largeTime, passSeconds(core, large));
        }
        printf("%s: %.2f MiB %.3f s, %.2f MiB %.3f s, ratio large / small: %.2f\n", shape.what,
               double(small.size()) / (1 << 20), smallTime, double(large.size()) / (1 << 20),
               largeTime, largeTime / std::max(smallTime, 1e-6));
    }
    return 0;
}
