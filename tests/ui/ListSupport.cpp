/*
 * Sets the product list widget on a Manager's engine and lets a test decide when sync results and
 * timer ticks reach it. Products can be added before makeList, but group, rows, holdTimer and tick
 * work on the list and need it made first.
 */
#include "ListSupport.h"

#include "WindowCentral.h"
#include "WindowGroup.h"
#include "WindowProduct.h"
#include "WindowSupport.h"

#include "core/QueueSupport.h"

#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace fixtures {

using zr::portal::ProductPtr;
using zr::portal::Window;

zr::portal::Product::CloudPtr publishRecord(const Version& version, const std::string& packageFile,
                                            const std::string& link,
                                            const std::string& releaseNotes,
                                            const std::string& licence) {
    auto record = fixtures::cloudRecord(version, packageFile, "", link, licence);
    record->releaseNotes = releaseNotes;
    return record;
}

ListRig::ListRig(const std::vector<std::string>& settingLines) : environment(settingLines) {
    core().addListener(&recorder);
}

ListRig::~ListRig() {
    // The list uses the engine, so it goes first. The recorder is destroyed before the manager and
    // must not stay registered with its engine.
    list_.reset();
    core().removeListener(&recorder);
}

Window::Central& ListRig::makeList() {
    list_ = std::make_unique<Window::Central>(nullptr, &core());
    list_->setCallbacks(&manager);
    list_->resize(640, 900);
    list_->show();
    return *list_;
}

ProductPtr ListRig::add(const char* type, const char* name, const Version& installed) {
    EXPECT_TRUE(core().addProduct(type, name, "", installed));
    return core().findProduct(name);
}

Window::Group* ListRig::group(int index) {
    for (Window::Group* group : zr::portal::widgetsOf<Window::Group>(list_->listLayout())) {
        // Matches the group's own index, not its place in the layout; an index without a group
        // gives null, and rows() then an empty vector.
        if (group->index() == index) {
            return group;
        }
    }
    return nullptr;
}

std::vector<Window::ProductBase*> ListRig::rows(int index) {
    Window::Group* found = group(index);
    return found ? zr::portal::widgetsOf<Window::ProductBase>(found->layout())
                 : std::vector<Window::ProductBase*>();
}

void ListRig::holdSyncPasses() {
    PublishServer::Route held;
    held.body = R"({"products":[],"firmware_generations":[]})";
    // Stalls before the first body byte. Once released, the body is a valid configuration without
    // products.
    held.stallAfter = 0;
    environment.publish.setRoute("/varaPublishConf.json", held);
}

void ListRig::holdTimer() {
    // Direct children only, so a timer inside a nested widget is not taken for the list's own.
    list_->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly)->stop();
}

void ListRig::tick() {
    // Invoked by name, as QTimer::timeout is a private signal that other code cannot emit. This
    // works on a stopped timer too.
    QMetaObject::invokeMethod(list_->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly),
                              "timeout");
}

} // namespace fixtures
