#pragma once

#include "core/Product.h"
#include "core/Proxy.h"
#include "support/JsonFwd.h"
#include "support/SessionFwd.h"
#include "support/Version.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zr::portal {

struct CommandReply;
struct PackageDigest;
class PackageDigests;
class RebootWatch;

// The update engine: the product registry, the publish-configuration sync, the download and
// update queues and the device protocol. Everything else follows it through Core::Listener.
//
// Lock order: download queue, update queue, products, listeners. Notifications are delivered
// under the listeners lock, on the thread whose call caused them; a requested state is told
// under its queue's lock too, once the product is queued.
class Core {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void productAdded(Core* /*core*/, ProductPtr /*product*/) {}
        virtual void productRemoved(Core* /*core*/, ProductPtr /*product*/) {}
        virtual void syncStarted(Core* /*core*/) {}
        virtual void syncFinished(Core* /*core*/, const std::string& /*error*/) {}
        virtual void downloadProgress(Core* /*core*/, const char* /*name*/,
                                      const char* /*packageFile*/, const float& /*fraction*/) {}
        virtual void firmwareUpdateProgress(Core* /*core*/, const char* /*name*/,
                                            int /*deviceState*/, const char* /*text*/,
                                            int /*percent*/) {}
        virtual void productStatusChanged(Core* /*core*/, const char* /*name*/) {}
    };

    // A work queue with a worker thread started on demand; the head stays queued while it is
    // worked on.
    class DequeProcess {
    public:
        DequeProcess(Core* core, const char* name);
        virtual ~DequeProcess();
        DequeProcess(const DequeProcess&) = delete;
        DequeProcess& operator=(const DequeProcess&) = delete;

        // True when the product was queued: a queue that holds one of the same name already (the
        // one being worked on included), or that has stopped, takes nothing.
        bool push(ProductPtr product);
        // As push, with alongside run under the queue's lock once the product is queued, so that
        // whoever looks under that lock sees both or neither; nothing queued, nothing run.
        bool push(ProductPtr product, const std::function<void()>& alongside);
        bool remove(const char* name);
        ProductPtr find(const char* name) const;
        // The head, or empty; a cancel may have taken out the product still being worked on.
        ProductPtr head() const;
        // The product the worker is working on, queued or not, or empty.
        ProductPtr current() const;
        void clear();
        // Empties the queue; returns the products that were waiting, not the one being worked on.
        std::vector<ProductPtr> takeWaiting();
        size_t size() const;
        // The queue's own lock, for callers that must look at several queues at once.
        std::unique_lock<std::recursive_mutex> lock() const {
            return std::unique_lock<std::recursive_mutex>(mutex_);
        }
        // Empties the queue and waits for the worker.
        void stop();
        const char* name() const { return name_; }

    protected:
        virtual int process(ProductPtr product) = 0;
        virtual void processed(ProductPtr product) = 0;
        virtual void idle() = 0;
        void workerLoop();

        Core* const core;

    private:
        char name_[64] = {};
        mutable std::recursive_mutex mutex_;
        std::deque<ProductPtr> items_;
        // items_.size(), for readers that must not wait for the lock: a listener may look while
        // a request holds it to tell its state.
        std::atomic<size_t> size_{0};
        std::unique_ptr<std::thread> worker_;
        bool workerEnding_ = false; // the worker found the queue empty and takes the lock no more
        bool stopped_ = false;      // stop() ran: nothing starts a worker any more
        ProductPtr current_;        // the product the worker is processing
    };

    class DownloadProcess : public DequeProcess {
    public:
        explicit DownloadProcess(Core* core) : DequeProcess(core, "download") {}
        ~DownloadProcess() override;

    protected:
        int process(ProductPtr product) override;
        void processed(ProductPtr product) override;
        void idle() override {}

    private:
        // A verified download that is to be installed goes on to the update queue, unless a
        // cancel has taken it out meanwhile; true when it went.
        bool handOverToUpdate(const ProductPtr& product);
    };

    class UpdateProcess : public DequeProcess {
    public:
        explicit UpdateProcess(Core* core);
        ~UpdateProcess() override;

    protected:
        int process(ProductPtr product) override;
        void processed(ProductPtr product) override;
        void idle() override {}

    private:
        friend class Core;
        // Lets the worker cut the firmware poll thread's pauses short once the upload returned.
        struct PollPause;
        std::unique_ptr<PollPause> pollPause_;
        // Tells the device's reports about the running attempt from those of earlier work.
        struct AttemptReports;
        std::unique_ptr<AttemptReports> attemptReports_;
    };

    // Mark-and-sweep scan of devices: the destructor removes firmware products not marked since
    // the previous sweep.
    class PeriodicFirmware {
    public:
        explicit PeriodicFirmware(Core* core) : core(core) {}
        ~PeriodicFirmware();
        void add(const char* type, const char* name, const char* location, const Version& version);

        Core* const core;
        bool productAdded = false;
    };

    Core();
    virtual ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // --- registry ---
    void setProxy(IProxy* proxy);
    IProxy* proxy() const;
    void setIpcWriter(bool writer) { ipcWriter_.store(writer); }
    std::string folder() const;
    bool ensureDownloadFolders();
    bool isFirmwareUpdateRunning() const { return firmwareUpdateRunning_.load(); }
    void setForceRefetch() { forceRefetch_.store(true); }
    bool isUsingLocalFile() const { return usingLocalFile_.load(); }

    void addListener(Listener* listener);
    void removeListener(Listener* listener);
    bool addProduct(const char* type, const char* name, const char* location,
                    const Version& version);
    // Discovery no longer announces the device.
    void removeProduct(const char* name);
    // The reachability pinger asked the device at askedAt and got no answer; discovery may still
    // announce it.
    void removeUnanswered(const char* name, std::chrono::steady_clock::time_point askedAt);
    void removeFirmwareProducts();
    void forEachProduct(const std::function<bool(ProductPtr)>& callback);
    ProductPtr findProduct(const char* name);
    ProductPtr findProductByType(const char* type);
    void setProductStatus(ProductPtr product, int state);
    std::string localPath(ProductPtr product, bool withFile);
    bool isDownloaded(ProductPtr product);
    bool verifyMd5(ProductPtr product);
    static Core* instance();
    static void destroyInstance();

    // --- devices from discovery ---
    bool addProductFromTxt(const char* name, const char* address,
                           const std::vector<std::string>& txt);

    // --- publish-configuration sync ---
    void sync();
    bool doSync();
    std::string publishConfLocation(bool cache);
    bool savePublishCache();
    bool loadPublishCache();
    void notifySyncFinished(const std::string& error);
    void logProduct(const Product& product);
    time_t lastSyncTime() const { return lastSyncTime_.load(); }

    // --- status file ---
    void writeIpcFile();
    void readIpcFile();
    void startIpcWatch();
    std::string ipcFilePath() const;
    std::string logFilePath() const;

    // --- HTTP requests and device queries ---
    // Asked while a request runs, at least once a second, and before it starts: true abandons it.
    using Abandon = std::function<bool()>;
    // The HTTP basic credential (name:password) from the settings; empty when none is set.
    std::string credential() const;
    // Each helper's request is bounded as a device request is (connect, stall, total, size).
    static std::unique_ptr<zrcurl::response> httpGet(const char* name, const char* url,
                                                     const std::string& credential,
                                                     const Abandon& abandon = {});
    static std::unique_ptr<zrcurl::response> httpPost(const char* name, const char* url,
                                                      const char* const* headers, uint32_t count,
                                                      const char* body, long size,
                                                      const std::string& credential,
                                                      const Abandon& abandon = {});
    // The value a status query selects, inside document; nullptr when there is none.
    static const json::Value* queryDevice(json::Document& document, const char* address,
                                          const std::string& path, const std::string& credential,
                                          const Abandon& abandon = {});
    static std::string readDeviceSerial(const char* location, const std::string& credential,
                                        const Abandon& abandon = {});
    static bool isDanteCapable(const char* location, const std::string& credential,
                               const Abandon& abandon = {});
    static bool isDanteActive(const char* location, const std::string& credential,
                              const Abandon& abandon = {});
    static std::string readDeviceName(const char* location, const std::string& credential);
    static Version readDeviceFirmwareVersion(const char* location, const std::string& credential);
    static bool hasDeviceInputs(const char* location, const std::string& credential);
    // True when the device answered 200; reply, when given, receives how the request fared.
    bool sendCommand(ProductPtr product, const std::string& command, CommandReply* reply = nullptr);

    // --- device identity and Dante companions ---
    bool addDanteCompanion(ProductPtr product);

    // --- download and update queues ---
    void requestDownload(const char* name);
    void requestUpdate(ProductPtr product);
    void cancel(const char* name);
    int download(const char* name);
    // With digest given, the package is hashed as it is written; digest receives its MD5 and the
    // file's identity when the download succeeded.
    static int downloadFile(const char* name, const char* url, const char* path,
                            zrcurl::progress_callback progress, PackageDigest* digest = nullptr);
    static std::string errorText(int code);
    bool isQueueUpdatable(ProductPtr product);
    bool fetchLicenseText(ProductPtr product, std::string* text, const Abandon& abandon = {});
    static int downloadText(const char* name, const char* url, std::string* text,
                            zrcurl::progress_callback progress);
    // Products with an update available, one per device: the one of the mode it runs.
    void countUpdates(int& firmware, int& software, int& total);
    bool allHaveCloud();
    bool anyUpdateAvailable();
    bool updateAvailable(const char* name);
    bool hasPendingDownloads() const;
    bool hasPendingUpdates() const;
    DequeProcess& downloadQueue() { return *downloadQueue_; }
    DequeProcess& updateQueue() { return *updateQueue_; }

    // --- firmware and software update ---
    int update(ProductPtr product);
    void pollFirmwareUpdateState(ProductPtr product);
    bool onFirmwareUpdateState(const ProductPtr& product, const json::Value& stateObject);
    // Quitting begins (the destructor does it too): requests to devices under way are
    // abandoned, a firmware update's once its upload's grace is over (a completed upload still
    // gets its reboot command), and finished downloads start no upload any more.
    void stop();
    bool isStopping() const { return stoppingSince_.load() != 0; }

    // --- devices rebooting after an update ---
    // A device that took its reboot command is one device whichever product shows it (its
    // product and its Dante companion, or products made anew for it): until discovery has lost it
    // and found it again, or until its wait is over, each shows "Device Rebooting" and none is
    // downloaded, updated or evaluated.
    bool isDeviceRebooting(const ProductPtr& product) const;
    // How the latest reboot after an update of the device at the product's address went.
    enum class Reboot {
        None,        // no reboot after an update, or one still waited for
        SeenBack,    // discovery lost the device and found it again
        NotSeenBack, // its wait ran out first: nothing came back
    };
    Reboot lastReboot(const ProductPtr& product) const;
    // How long a rebooting device is waited for.
    static std::chrono::milliseconds rebootWait();

private:
    struct Notification;
    struct SyncState;
    struct IpcState;

    std::shared_ptr<IProxy> proxyRef() const;
    // Delivers queued membership notifications in the order the registry changed.
    void deliverNotifications();
    template <typename Call>
    void notifyListeners(Call&& call);
    // The state that Product::Evaluate stands for; may check the package's MD5 on the way.
    int evaluatedState(const ProductPtr& product);
    // Stores and tells state along with the push, so no one sees the one without the other;
    // true when the product was queued (nothing is stored otherwise).
    bool setStatusAndPush(DequeProcess& queue, const ProductPtr& product, int state);
    // How a device was lost: discovery no longer announces it, or it did not answer a request
    // made at the time unanswered holds.
    struct Loss {
        std::optional<std::chrono::steady_clock::time_point> unanswered;
    };
    // The registry's removal; lost tells how the device was lost, when it was.
    void removeRegistered(const char* name, std::optional<Loss> lost);
    void completeDeferredRemoval(const ProductPtr& product);
    // Registry products at a device's address.
    std::vector<ProductPtr> productsAt(const std::string& address);
    // Discovery finds the device at address under name: true when that ends its reboot wait.
    bool noteFound(const std::string& address, const char* name);
    void rebootWaitRanOut(const std::string& address);
    // The sync pass's evaluation, which leaves products at work to their queue, and except.
    void reevaluate(const std::vector<ProductPtr>& snapshot, const ProductPtr& except = nullptr);
    bool runIdentityStep(const ProductPtr& product);
    // The engine is stopping and has been for longer than an upload's shut-down grace.
    bool uploadGraceOver() const;
    // After the device has taken the upload: until it says how it went, while it still works.
    enum class Followed { Judge, Abandoned };
    Followed followAfterAnswer(const ProductPtr& product, const std::string& location);
    // After a completed upload: true when the device took the reboot command.
    bool rebootAfterUpload(const ProductPtr& product);
    void joinSyncThread();
    void stopIpcWatchThread();

    std::atomic<bool> ipcWriter_{false};
    mutable std::mutex proxyMutex_;
    std::shared_ptr<IProxy> platformProxy_;

    mutable std::recursive_mutex productsMutex_;
    std::vector<ProductPtr> products_;

    std::recursive_mutex listenersMutex_;
    std::vector<Listener*> listeners_;
    std::mutex notificationsMutex_; // guards notifications_ only; never held while delivering
    std::deque<std::unique_ptr<Notification>> notifications_;

    mutable std::mutex folderMutex_;
    std::string dataFolder_;

    std::atomic<bool> forceRefetch_{false};
    std::atomic<bool> usingLocalFile_{false};
    std::atomic<time_t> lastSyncTime_{0};
    std::unique_ptr<SyncState> sync_;
    std::unique_ptr<IpcState> ipc_;

    std::atomic<bool> firmwareUpdateRunning_{false};
    std::atomic<bool> stopPoll_{false};
    std::atomic<int> lastDeviceFwState_{0};
    std::unique_ptr<std::thread> pollThread_;
    // When stopping began, in steady_clock ticks; 0 while running (that clock counts from boot).
    std::atomic<std::chrono::steady_clock::rep> stoppingSince_{0};

    std::unique_ptr<PackageDigests> packageDigests_;
    std::unique_ptr<RebootWatch> rebootWatch_;
    std::unique_ptr<DownloadProcess> downloadQueue_;
    std::unique_ptr<UpdateProcess> updateQueue_;

    friend class DownloadProcess;
    friend class UpdateProcess;
};

// The value of key in TXT entries of the form key=value, or the empty text.
std::string findTxtValue(const std::vector<std::string>& txt, const std::string& key);

} // namespace zr::portal
