#pragma once

#include "Window.h"

#include "core/Core.h"
#include "zeroconf/zeroconf.h"

#include <QObject>
#include <QPixmap>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zr::portal {

// Joins discovery to the engine: owns the engine, runs the DNS-SD browses that turn each
// answering device into a product, runs the reachability pinger when "zeroconf_ext" is 1, and
// serves the main window its themed icons, the "--uid" text and a restart of discovery.
//
// Construction, start, restart, the window's calls and destruction run on the GUI thread; the
// browse listener runs on the poll threads of the discovery clients, the pinger on its own.
class Manager : public Window::ICallbacks {
public:
    class BrowserListener;
    class Pinger;

    Manager();
    // Tells the engine that quitting begins, so that requests to devices are abandoned, then
    // drops discovery reports, after waiting for those under way.
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    Core* core() const { return engine_.get(); }
    void setUid(const std::string& text);

    // Registers the application's own products, asks for a sync and starts the browses with a
    // new client and listener. A browse that cannot start (no DNS-SD daemon) is logged and the
    // others are still tried.
    void start();
    // Ends the browses, removes every device product and starts again.
    void restart();

    // Cached per theme, under the name; "-DANTE" names share their device's picture. Never null.
    const QPixmap* icon(const char* name) override;
    // Always the light cache, whatever size the cached entry was made with.
    const QPixmap* icon(const char* name, int width, int height) override;
    const char* uid() override;
    void refresh() override;

private:
    class Reports;
    class RestartRequests;

    // Any thread: runs restart on the GUI thread later, unless the Manager is gone by then.
    void requestRestart();

    std::unique_ptr<Core> engine_;
    std::list<boost::shared_ptr<zeroconf::browser>> browsers_;
    std::map<std::string, std::unique_ptr<QPixmap>> icons_[2]; // light, dark
    std::string uid_;
    const std::shared_ptr<Reports> reports_;
    // Receives the pinger's restart requests; goes after the pinger's thread, taking pending
    // requests with it.
    std::unique_ptr<RestartRequests> restartContext_;
    std::unique_ptr<Pinger> pinger_;
};

// Lives on the GUI thread. Its signal, emitted on the pinger's thread, reaches a slot connected
// here through a queued connection: the request carries nothing made on the pinger's thread.
class Manager::RestartRequests final : public QObject {
    Q_OBJECT

public:
    RestartRequests() = default;
    Q_DISABLE_COPY_MOVE(RestartRequests)

signals:
    void signalRestartRequested();
};

// The one listener of all browses of one start. Its reports come on poll threads (more than one
// after a restart, while an old client finishes its resolutions) and may outlive the Manager;
// from the Manager's destruction on they are dropped.
class Manager::BrowserListener final : public zeroconf::browser_listener {
public:
    explicit BrowserListener(Manager* manager);

    void service_resolved(uint32_t interface_index, const char* name, const char* regtype,
                          const char* host, const char* address, uint16_t port,
                          const std::vector<std::string>& txt) override;
    void service_removed(uint32_t interface_index, const char* name, const char* regtype) override;

private:
    Manager* const manager_;
    const std::shared_ptr<Reports> reports_;
};

} // namespace zr::portal
