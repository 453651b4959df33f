// Arbitrary bytes as the publish configuration, through the engine's own reading and evaluation:
// a sync pass that cannot reach its server reads them from the cache file and evaluates them over
// a registry of a device, a device with its Dante companion and a software product. Whatever the
// bytes, the pass ends; a pass that found no configuration applied nothing, and one that found it
// leaves every product settled, with a package path inside the data folder or none.

#include "FuzzCheck.h"
#include "core/Core.h"
#include "fixtures/FakeProxy.h"
#include "support/FileIo.h"
#include "support/Log.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using namespace zr::portal;

struct Member {
    const char* type;
    const char* name;
};
// Below their released generation for small "GN" values, so lookups of intermediate firmware run.
const Member kDevice{id::VANTO_III_FIRMWARE, "device"};
const Member kPaired{id::RUVADODUV_FIRMWARE, "paired"};
const Member kCompanion{id::RUVADODUV_FIRMWARE_DANTE, "paired dante"};
const Member kSoftware{id::TRAVIK, "software"};

void quiet(int, const char*) {}

// In memory where there is a tmpfs: each input is written to the cache file, and a disk file
// system writes back a file truncated and written again as soon as it is closed.
std::string temporaryFolder() {
    for (std::string pattern : {"/dev/shm/redazera-fuzz-XXXXXX", "/tmp/redazera-fuzz-XXXXXX"}) {
        if (mkdtemp(pattern.data())) {
            return pattern;
        }
    }
    abort();
}

std::string& homeFolder() {
    static std::string folder;
    return folder;
}

void removeHome() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(homeFolder(), ec);
}

// One engine for the whole run: made once, with a HOME and applications folder of its own, and a
// publish location the transfer refuses at once (http and https only), so every pass falls back
// to the cache file.
Core& engine() {
    static Core* core = [] {
        setSystemLogWriter(&quiet);
        const std::string& home = homeFolder() = temporaryFolder();
        atexit(removeHome);
        setenv("HOME", home.c_str(), 1);
        setenv("REDAZERA_APPLICATIONS_DIR", (home + "/Applications").c_str(), 1);
        auto* made = new Core;
        auto* proxy = new fixtures::FakeProxy;
        proxy->set(setting::kPublishFile, "unfetchable:publish-configuration");
        made->setProxy(proxy);
        return made;
    }();
    return *core;
}

Version installedAt(int generation) {
    Version installed(1, 0, 0, 0);
    installed.setGeneration(generation);
    return installed;
}

// The registry afresh, so that no input's outcome depends on the ones before it.
void resetRegistry(Core& core) {
    for (const Member& member : {kDevice, kPaired, kSoftware}) {
        core.removeProduct(member.name);
    }
    core.addProduct(kDevice.type, kDevice.name, "", installedAt(1));
    core.addProduct(kPaired.type, kPaired.name, "", installedAt(2));
    core.findProduct(kPaired.name)->setDante(kCompanion.type, kCompanion.name, "", installedAt(1));
    core.addProduct(kSoftware.type, kSoftware.name, "", Version(1, 0, 0, 0));
}

bool writeCache(Core& core, const uint8_t* data, size_t size) {
    const std::string path = core.publishConfLocation(true);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = zr::writeAll(fd, data, size);
    return close(fd) == 0 && written;
}

void checkEvaluated(Core& core, const ProductPtr& product) {
    const int state = product->status();
    FUZZ_CHECK(state == Product::UpToDate || state == Product::ReadyToDownload ||
               state == Product::ReadyToUpdate || state == Product::NoCloudInformation);
    const Product::CloudPtr record = product->cloud();
    FUZZ_CHECK(static_cast<bool>(record) == (state != Product::NoCloudInformation));
    if (!record) {
        return;
    }
    const std::string path = core.localPath(product, true);
    if (isBareFileName(record->packageFile)) {
        const std::string folder = core.localPath(product, false);
        FUZZ_CHECK(path == folder + "/" + record->packageFile);
        FUZZ_CHECK(folder.rfind(core.folder() + "/", 0) == 0);
    } else {
        FUZZ_CHECK(path.empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Core& core = engine();
    resetRegistry(core);
    FUZZ_CHECK(writeCache(core, data, size));
    core.setForceRefetch();
    const bool evaluated = core.doSync();
    FUZZ_CHECK(!core.hasPendingDownloads() && !core.hasPendingUpdates());
    ProductPtr paired = core.findProduct(kPaired.name);
    for (const ProductPtr& product :
         {core.findProduct(kDevice.name), paired, paired ? paired->dante() : nullptr,
          core.findProduct(kSoftware.name)}) {
        FUZZ_CHECK(product);
        if (evaluated) {
            checkEvaluated(core, product);
        } else {
            // Nothing was read that could be applied.
            FUZZ_CHECK(!product->cloud() && product->note().empty());
        }
    }
    return 0;
}
