#pragma once

// What the product list's widget tests share: a list over the engine of a Manager that never
// starts discovery, with a recorder of the engine's notifications.

#include "Manager.h"
#include "ManagerSupport.h"
#include "Window.h"

#include "fixtures/EngineRecorder.h"

#include <memory>
#include <string>
#include <vector>

namespace fixtures {

// A publish record as the sync would make it.
zr::portal::Product::CloudPtr publishRecord(const Version& version,
                                            const std::string& packageFile = "package.bin",
                                            const std::string& link = "http://127.0.0.1:9/p",
                                            const std::string& releaseNotes = {},
                                            const std::string& licence = {});

// The list is made by makeList, so a test can give the engine products or settings first; it is
// shown at 640 x 900, and goes before the engine does.
class ListRig {
public:
    explicit ListRig(const std::vector<std::string>& settingLines = {});
    ~ListRig();
    ListRig(const ListRig&) = delete;
    ListRig& operator=(const ListRig&) = delete;

    zr::portal::Core& core() { return *manager.core(); }
    zr::portal::Window::Central& makeList();
    zr::portal::Window::Central& list() { return *list_; }

    // Registers a product without an address (no identity questions), on this thread.
    zr::portal::ProductPtr add(const char* type, const char* name, const Version& installed = {});
    zr::portal::Window::Group* group(int index);
    // The row widgets of a group, in order.
    std::vector<zr::portal::Window::ProductBase*> rows(int index);
    // The publish configuration's fetch hangs until environment.publish.release(), so no sync
    // pass decides a state that the test sets itself, as a pass would.
    void holdSyncPasses();
    // Stops the list's own timer; tick() then runs one of its ticks.
    void holdTimer();
    void tick();

    ManagerEnvironment environment;
    zr::portal::Manager manager;
    EngineRecorder recorder;

private:
    std::unique_ptr<zr::portal::Window::Central> list_;
};

} // namespace fixtures
