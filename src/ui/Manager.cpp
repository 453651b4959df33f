#include "Manager.h"

#include "ManagerPinger.h"
#include "Theme.h"

#include "core/Identifiers.h"
#include "core/QtProxy.h"
#include "support/Log.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>

#include <QFile>
#include <QIcon>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace zr::portal {

namespace {

constexpr const char* kOwnName = "REDazera";
constexpr const char* kCompanionName = "VAZuzirovad";
constexpr const char* kServiceType = "_http._tcp";
// The maker's devices announce themselves under one of these, browsed in this order.
constexpr const char* kSubtypes[] = {"_ravenna", "_velmora_dante_zman", "_velmora_maintenance"};
constexpr const char* kDanteSuffix = "-DANTE";
// Product rows draw their icon in this box (before scaling).
constexpr int kIconSide = 96;

QString resourcePath(const std::string& name) {
    return QStringLiteral(":/") + QString::fromStdString(name);
}

} // namespace

// Lets discovery reports into the Manager until it closes; closing waits for the reports under
// way, and every later one is turned away at once.
class Manager::Reports {
public:
    class Pass {
    public:
        explicit Pass(Reports& reports) : reports_(reports), entered_(reports.enter()) {}
        ~Pass() {
            if (entered_) {
                reports_.leave();
            }
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return entered_; }

    private:
        Reports& reports_;
        const bool entered_;
    };

    void close() {
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = false;
        idle_.wait(lock, [this] { return inside_ == 0; });
    }

private:
    bool enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_) {
            ++inside_;
        }
        return open_;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--inside_ == 0) {
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    bool open_ = true;
    int inside_ = 0;
};

Manager::Manager()
    : engine_(std::make_unique<Core>()), reports_(std::make_shared<Reports>()),
      restartContext_(std::make_unique<RestartRequests>()) {
    QObject::connect(
        restartContext_.get(), &RestartRequests::signalRestartRequested, restartContext_.get(),
        [this] { restart(); }, Qt::QueuedConnection);
    engine_->setProxy(new QtProxy());
    engine_->setIpcWriter(true);
    if (engine_->proxy()->getInt(setting::kZeroconfExt, 0) == 1) {
        pinger_ = std::make_unique<Pinger>(this);
    }
}

Manager::~Manager() {
    // First: a report under way may be asking a new device who it is, and the pinger and the
    // engine's own threads may be waiting on devices too.
    engine_->stop();
    reports_->close();
    // The members go in reverse order: the pinger and its thread, the restart context with the
    // requests still pending, the uid, the icons, the browsers, and the engine last.
}

void Manager::setUid(const std::string& text) {
    uid_ = text;
}

void Manager::start() {
    engine_->addProduct(id::REDAZERA, kOwnName, "", Version());
    engine_->addProduct(id::VAZUZIROVAD, kCompanionName, "", Version());
    engine_->sync();
    // The browses and their resolutions keep the client and the listener alive.
    boost::shared_ptr<zeroconf::client> client(zeroconf::create_client(-1));
    auto listener = boost::make_shared<BrowserListener>(this);
    for (const char* subtype : kSubtypes) {
        try {
            browsers_.push_back(client->browse("", kServiceType, subtype, listener, false));
        } catch (const std::exception& error) {
            // Without a DNS-SD daemon the application still serves its own software.
            ZR_LOG(zr::log::Error, "%s\n", error.what());
        }
    }
}

void Manager::restart() {
    // The rows go, and with them the devices to watch: discovery lists each one again as it
    // reports it, and one that it no longer reports must not ask for a restart every cycle.
    if (pinger_) {
        pinger_->stop();
    }
    browsers_.clear();
    engine_->removeFirmwareProducts();
    start();
}

void Manager::requestRestart() {
    emit restartContext_->signalRestartRequested();
}

const QPixmap* Manager::icon(const char* name) {
    std::string key = name ? name : "";
    if (boost::algorithm::ends_with(key, kDanteSuffix)) {
        boost::algorithm::replace_all(key, kDanteSuffix, "");
        return icon(key.c_str());
    }
    const bool dark = isDarkMode();
    auto& cache = icons_[dark ? 1 : 0];
    auto cached = cache.find(key);
    if (cached != cache.end()) {
        return cached->second.get();
    }
    QString path = resourcePath(key);
    if (!QFile::exists(path)) {
        path += dark ? QStringLiteral("-DARK") : QStringLiteral("-LIGHT");
    }
    const QPixmap picture =
        QIcon(path).pixmap(scaled(QSize(kIconSide, kIconSide)), QIcon::Normal, QIcon::Off);
    return cache.emplace(key, std::make_unique<QPixmap>(picture)).first->second.get();
}

const QPixmap* Manager::icon(const char* name, int width, int height) {
    const std::string key = name ? name : "";
    auto& cache = icons_[0];
    auto cached = cache.find(key);
    if (cached != cache.end()) {
        return cached->second.get();
    }
    const QPixmap picture = QIcon(resourcePath(key)).pixmap(scaled(QSize(width, height)));
    return cache.emplace(key, std::make_unique<QPixmap>(picture)).first->second.get();
}

const char* Manager::uid() {
    return uid_.c_str();
}

void Manager::refresh() {
    restart();
}

Manager::BrowserListener::BrowserListener(Manager* manager)
    : manager_(manager), reports_(manager->reports_) {}

void Manager::BrowserListener::service_resolved(uint32_t, const char* name, const char*,
                                                const char*, const char* address, uint16_t,
                                                const std::vector<std::string>& txt) {
    Reports::Pass pass(*reports_);
    if (!pass) {
        return;
    }
    Core* core = manager_->core();
    if (!core->addProductFromTxt(name, address, txt) || !manager_->pinger_) {
        return;
    }
    if (ProductPtr product = core->findProduct(name)) {
        manager_->pinger_->add(std::move(product));
    }
}

void Manager::BrowserListener::service_removed(uint32_t, const char* name, const char*) {
    Reports::Pass pass(*reports_);
    if (!pass) {
        return;
    }
    manager_->core()->removeProduct(name);
    if (manager_->pinger_) {
        manager_->pinger_->remove(name);
    }
}

} // namespace zr::portal
