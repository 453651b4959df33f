// One firmware product through download, MD5 check and upload of a large package, against the
// same three steps done by curl and md5sum on the same file in the same run, once as they come
// and once the way a careful script keeps a download that a power loss cannot leave half written
// under its name (into a temporary name, synced, then renamed), as the engine does; prints how
// the engine's time splits and the process's peak resident memory. Needs root and a network
// namespace of its own (the fake device binds 127.x.y.z ports 80 and 8080):
//   scripts/in-netns.sh build/plain/bench/update_bench [MiB]

#include "core/Core.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "support/Md5.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace zr::portal;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void writeRandomFile(const std::string& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(1 << 17);
    for (size_t written = 0; written < bytes;) {
        for (uint64_t& word : block) {
            word = random();
        }
        const size_t n = std::min(bytes - written, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// Runs a tool from PATH with its arguments to its end; seconds taken, or -1.
double timed(const std::vector<std::string>& arguments) {
    const auto start = Clock::now();
    if (fixtures::runTool(arguments).exitCode != 0) {
        fprintf(stderr, "%s failed\n", arguments[0].c_str());
        return -1;
    }
    return seconds(Clock::now() - start);
}

// Time stamps of the states the product passes through.
struct Stamps : Core::Listener {
    std::mutex mutex;
    std::map<int, Clock::time_point> first;
    ProductPtr product;
    void productStatusChanged(Core*, const char*) override {
        const int state = product->status();
        std::lock_guard<std::mutex> lock(mutex);
        first.emplace(state, Clock::now());
    }
    bool has(int state) {
        std::lock_guard<std::mutex> lock(mutex);
        return first.count(state) > 0;
    }
};

} // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    fixtures::TempHome home;
    const std::string package = home.file("package.bin");
    writeRandomFile(package, mib << 20);
    const std::string md5 = fileMd5(package);

    fixtures::PublishServer server;
    fixtures::PublishServer::Route route;
    route.file = package;
    server.setRoute("/fw.bin", route);
    fixtures::FakeDevice device;
    // It answers the upload at once and reports done at the next query, as a device whose flash
    // is quick: the engine reboots it only once it says so.
    device.scriptUpdateStates({{1, "uploading", 50}, {4, "done", 100}});
    const std::string upload = "http://" + device.address() + ":8080/commands/upload";

    // The engine.
    double engine = 0, engineDownload = 0, engineMd5 = 0, engineUpload = 0;
    {
        Stamps stamps;
        Core core;
        core.addListener(&stamps);
        core.addProduct(id::VANTO_III_FIRMWARE, "Bench", device.address().c_str(),
                        Version(1, 0, 0, 0));
        ProductPtr product = core.findProduct("Bench");
        stamps.product = product;
        auto record = std::make_shared<Product::Cloud>();
        record->version = Version(2, 0, 0, 0);
        record->packageFile = "fw.bin";
        record->md5 = md5;
        record->link = server.url("/fw.bin");
        product->setCloud(record);
        product->setAutoUpdate(true);
        // Every run starts with nothing of an earlier one left to write back.
        sync();
        const auto start = Clock::now();
        core.requestDownload("Bench");
        while (!stamps.has(Product::DeviceRebooting) && !stamps.has(Product::DownloadError) &&
               !stamps.has(Product::FirmwareUpdateError)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto end = Clock::now();
        if (!stamps.has(Product::DeviceRebooting)) {
            fprintf(stderr, "engine run failed: %s\n", product->stateText().c_str());
            return 1;
        }
        engine = seconds(end - start);
        engineDownload = seconds(stamps.first[Product::VerifyingMd5] - start);
        engineMd5 =
            seconds(stamps.first[Product::PendingUpdate] - stamps.first[Product::VerifyingMd5]);
        engineUpload = seconds(end - stamps.first[Product::FirmwareUpdateRequest]);
        core.removeListener(&stamps);
    }

    // The same steps with the command-line tools.
    const std::string copy = home.file("copy.bin");
    sync();
    const double curlGet = timed({"curl", "-s", "-f", "-o", copy, server.url("/fw.bin")});
    const double md5sum = timed({"md5sum", copy});
    const double curlPost =
        timed({"curl", "-s", "-H", "Expect:", "-F", "firmware.bin=@" + copy, upload});
    if (curlGet < 0 || md5sum < 0 || curlPost < 0) {
        return 1;
    }
    const double tools = curlGet + md5sum + curlPost;

    // And the careful way: the download stands under its name only once it is on the disk.
    const std::string kept = home.file("kept.bin");
    const std::string partial = kept + ".part";
    sync();
    const double carefulGet = timed({"curl", "-s", "-f", "-o", partial, server.url("/fw.bin")});
    const double carefulSync = timed({"sync", partial});
    const double carefulMove = timed({"mv", partial, kept});
    const double carefulMd5sum = timed({"md5sum", kept});
    const double carefulPost =
        timed({"curl", "-s", "-H", "Expect:", "-F", "firmware.bin=@" + kept, upload});
    if (carefulGet < 0 || carefulSync < 0 || carefulMove < 0 || carefulMd5sum < 0 ||
        carefulPost < 0) {
        return 1;
    }
    const double careful = carefulGet + carefulSync + carefulMove + carefulMd5sum + carefulPost;

    printf("package: %zu MiB\n", mib);
    printf("engine:  %.3f s (download %.3f, check %.3f, upload and reboot %.3f)\n", engine,
           engineDownload, engineMd5, engineUpload);
    printf("tools:   %.3f s (curl -o %.3f, md5sum %.3f, curl -F %.3f)\n", tools, curlGet, md5sum,
           curlPost);
    printf(
        "tools with sync: %.3f s (curl -o %.3f, sync %.3f, mv %.3f, md5sum %.3f, curl -F %.3f)\n",
        careful, carefulGet, carefulSync, carefulMove, carefulMd5sum, carefulPost);
    printf("ratio engine / tools: %.2f\n", engine / tools);
    printf("ratio engine / tools with sync: %.2f\n", engine / careful);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
    return 0;
}
