// Sync passes over many devices of one type that share a package already in the download folder
// at start, as when devices reboot one after another and each return starts a pass: the bytes the
// process reads and the processor time it uses for the passes, with the package's MD5 published
// against the same passes with none published (nothing to check) in the same run. Run it in a
// network namespace of its own:
//   scripts/in-netns.sh build/plain/bench/sync_bench [devices] [passes] [MiB]

#include "core/Core.h"
#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/PublishServer.h"
#include "fixtures/ReadCount.h"
#include "fixtures/TempHome.h"
#include "support/Md5.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zr::portal;

double processorSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Cost {
    uint64_t bytes = 0;
    double processor = 0;
    size_t verifying = 0; // times a product showed "Verifying file md5"
};

// devices products share the package; one device after another leaves and comes back, and each
// return asks for a pass, as the device manager does.
Cost run(const std::string& package, const std::string& md5, int devices, int passes) {
    fixtures::TempHome home;
    fixtures::PublishServer server;
    const std::string extra = md5.empty() ? "" : R"(,"MD5":")" + md5 + "\"";
    server.setBody("/conf.json", R"({"products":[{"ID":"VANTO-III-FIRMWARE","IV":"2.0.0 b0",)"
                                 R"("IF":"pkg.bin","LK":"http://127.0.0.1:9/pkg.bin")" +
                                     extra + "}]}");
    fixtures::EngineRecorder recorder;
    Core core;
    auto* proxy = new fixtures::FakeProxy;
    proxy->set(setting::kPublishFile, server.url("/conf.json"));
    core.setProxy(proxy);
    core.addListener(&recorder);
    {
        std::ifstream in(package, std::ios::binary);
        std::ofstream out(core.folder() + "/Firmware/pkg.bin", std::ios::binary);
        out << in.rdbuf();
    }
    fixtures::setMtime(core.folder() + "/Firmware/pkg.bin", 3600);
    std::vector<std::string> names;
    for (int i = 0; i < devices; ++i) {
        names.push_back("Device " + std::to_string(i + 1));
        core.addProduct(id::VANTO_III_FIRMWARE, names.back().c_str(), "", Version(1, 0, 0, 0));
    }
    const uint64_t bytesBefore = fixtures::bytesReadByThisProcess();
    const double processorBefore = processorSeconds();
    auto finished = [&] { return recorder.count(fixtures::EngineRecorder::Kind::SyncFinished); };
    for (int pass = 0; pass < passes; ++pass) {
        if (pass > 0) {
            const std::string& back = names[size_t(pass) % names.size()];
            core.removeProduct(back.c_str());
            core.addProduct(id::VANTO_III_FIRMWARE, back.c_str(), "", Version(1, 0, 0, 0));
        }
        const size_t before = finished();
        core.sync();
        if (!recorder.waitFor([&] { return finished() > before; }, std::chrono::seconds(60))) {
            fprintf(stderr, "a pass did not finish\n");
            exit(1);
        }
    }
    Cost cost;
    cost.bytes = fixtures::bytesReadByThisProcess() - bytesBefore;
    cost.processor = processorSeconds() - processorBefore;
    for (const std::string& name : names) {
        cost.verifying += recorder.count(name, Product::VerifyingMd5);
    }
    core.removeListener(&recorder);
    return cost;
}

} // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 16;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 19;
    const size_t mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 40;
    fixtures::TempFolder folder;
    const std::string package = folder.file("package.bin");
    {
        std::ofstream out(package, std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<uint64_t> block(1 << 16);
        for (size_t written = 0; written < (mib << 20); written += block.size() * 8) {
            for (uint64_t& word : block) {
                word = random();
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      std::streamsize(block.size() * 8));
        }
    }
    const Cost checked = run(package, fileMd5(package), devices, passes);
    const Cost unchecked = run(package, "", devices, passes);
    printf("%d devices sharing a %zu MiB package, %d passes\n", devices, mib, passes);
    printf("MD5 published: %.1f MiB read, %.3f s processor, %zu times \"Verifying file md5\"\n",
           double(checked.bytes) / (1 << 20), checked.processor, checked.verifying);
    printf("no MD5:        %.1f MiB read, %.3f s processor\n", double(unchecked.bytes) / (1 << 20),
           unchecked.processor);
    printf("ratio processor MD5 / no MD5: %.2f\n",
           checked.processor / std::max(unchecked.processor, 1e-3));
    return 0;
}
