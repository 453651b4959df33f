// Throughput of our transfers against the curl tool on the same fake servers in the same run:
// a 1 GiB download through the engine's package download (Core::downloadFile, with a progress
// function of the engine's shape) and a 256 MiB firmware upload through the engine's upload
// request. Both downloads write to /dev/null, so the figures are the transfers' own. Prints
// ours/curl ratios and the process's peak resident memory. Run it in a network namespace of its
// own (the fake device binds 127.x.y.z):
//   scripts/in-netns.sh build/plain/bench/http_bench

#include "DeviceProtocol.h"
#include "core/Core.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/PublishServer.h"
#include "support/Session.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr size_t kDownloadBytes = size_t(1) << 30;
constexpr size_t kUploadBytes = size_t(256) << 20;
constexpr int kRounds = 3;

double seconds(const std::function<bool()>& run) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) {
        fprintf(stderr, "transfer failed\n");
        exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool runCurl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"curl", "-s", "-S", "-o", "/dev/null"});
    return fixtures::runTool(arguments).exitCode == 0;
}

// A sparse file: the servers read zeros from the page cache, not the disk.
std::string makeFile(const std::string& folder, const char* name, size_t size) {
    const std::string path = folder + "/" + name;
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        perror(path.c_str());
        exit(1);
    }
    close(fd);
    return path;
}

// Like the engine's own progress function, this one holds a product and its name and reads the
// product's publish record on every call.
bool engineDownload(const std::string& url) {
    using zr::portal::Product;
    auto product = std::make_shared<Product>(zr::portal::id::TRAVIK, "Benchmark product", "",
                                             Version(1, 0, 0, 0));
    auto record = std::make_shared<Product::Cloud>();
    record->packageFile = "benchmark-package-file.bin";
    product->setCloud(record);
    const std::string name = product->name();
    long received = 0;
    auto progress = [product, name, &received](const zrcurl::session*, long, long dlnow, long,
                                               long) {
        const Product::CloudPtr current = product->cloud();
        const std::string packageFile = current ? current->packageFile : std::string();
        received = dlnow;
        return packageFile.empty() || name.empty() ? 1 : 0;
    };
    return zr::portal::Core::downloadFile(nullptr, url.c_str(), "/dev/null", progress) == 0 &&
           received == static_cast<long>(kDownloadBytes);
}

void report(const char* what, size_t bytes, const std::function<bool()>& ours,
            const std::function<bool()>& curl) {
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
        best[0] = std::min(best[0], seconds(ours));
        best[1] = std::min(best[1], seconds(curl));
    }
    const double mib = static_cast<double>(bytes) / (1 << 20);
    printf("%-9s ours %8.1f MiB/s   curl %8.1f MiB/s   ratio %.3f\n", what, mib / best[0],
           mib / best[1], best[1] / best[0]);
}

} // namespace

int main() {
    char pattern[] = "/tmp/redazera-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        return 1;
    }
    const std::string folder = pattern;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    {
        fixtures::PublishServer server;
        fixtures::PublishServer::Route route;
        route.file = makeFile(folder, "package.bin", kDownloadBytes);
        server.setRoute("/package.bin", route);
        const std::string url = server.url("/package.bin");
        report(
            "download", kDownloadBytes, [&] { return engineDownload(url); },
            [&] { return runCurl({url}); });
    }
    {
        fixtures::FakeDevice device;
        const std::string firmware = makeFile(folder, "firmware.bin", kUploadBytes);
        const std::string address = device.address();
        report(
            "upload", kUploadBytes,
            [&] { return zr::portal::uploadFirmware(address.c_str(), firmware).taken(); },
            [&] {
                return runCurl({"-H", "Expect:", "-F", "firmware.bin=@" + firmware,
                                "http://" + address + ":8080/commands/upload"});
            });
    }
    unlink((folder + "/package.bin").c_str());
    unlink((folder + "/firmware.bin").c_str());
    rmdir(folder.c_str());
    curl_global_cleanup();
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
    return 0;
}
