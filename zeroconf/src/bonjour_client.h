#pragma once

#include "zeroconf/zeroconf.h"

#include "dnssd/dnssd.h"

#include <boost/thread/future.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <functional>

namespace zeroconf {

class bonjour_client;

// Owns one DNS-SD request of a client; the client's poll thread serves it once attached.
class dns_service : public boost::enable_shared_from_this<dns_service> {
public:
    explicit dns_service(boost::shared_ptr<bonjour_client> client);
    virtual ~dns_service();
    dns_service(const dns_service&) = delete;
    dns_service& operator=(const dns_service&) = delete;

    virtual void attach();
    // Detaches from the client and releases the request; once it returns on another thread,
    // the poll thread no longer touches this operation.
    void remove_dns_service();

protected:
    DNSServiceRef sd_ref_ = nullptr;
    void* hook_arg_ = nullptr;
    std::function<void(void*)> hook_;
    boost::shared_ptr<bonjour_client> client_;

private:
    friend class bonjour_client;

    // Held around every use of sd_ref_, so a release never overlaps its processing. Recursive:
    // a reply function may release its own request.
    boost::recursive_mutex sd_mutex_;
    // Poll thread only: a socket too high for select() is reported once.
    bool unselectable_reported_ = false;
};

class bonjour_client : public client {
public:
    explicit bonjour_client(int interface_index);
    ~bonjour_client() override;

    boost::shared_ptr<browser> browse(const std::string& name_filter, const std::string& type,
                                      const std::string& subtype,
                                      const boost::shared_ptr<browser_listener>& listener,
                                      bool reconfirm) override;
    boost::shared_ptr<browser> browse(const std::string& name_filter, const std::string& type,
                                      const std::string& domain, const std::string& subtype,
                                      const boost::shared_ptr<browser_listener>& listener,
                                      bool reconfirm) override;
    boost::shared_ptr<hostname_browser>
    resolve_hostname(const std::string& hostname,
                     const boost::shared_ptr<hostname_browser_listener>& listener) override;
    boost::shared_ptr<service>
    register_service(const std::string& name, const std::string& type, uint16_t port,
                     const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
                     const boost::function<void(service::state)>& callback) override;

private:
    friend class dns_service;

    // What the poll thread works on. It outlives the client, so the thread can finish the call
    // in which the client was destroyed without touching freed memory.
    struct loop_state {
        std::atomic<bool> stop_{false};
        boost::recursive_mutex services_mutex_;
        std::vector<boost::weak_ptr<dns_service>> services_;
    };

    boost::shared_ptr<bonjour_client> self();
    static void poll(const boost::shared_ptr<loop_state>& loop);
    static void poll_pass(loop_state& loop);

    boost::shared_ptr<boost::thread> poll_thread_;
    boost::shared_ptr<loop_state> loop_;
};

// Hands the first outcome of a registration to register_service_and_wait.
class my_service_listener final {
public:
    virtual void state_changed(service::state state);
    boost::promise<service::state> promise_;
};

namespace detail {

// Reply functions run inside the platform's C code, where no exception may pass: they record
// it here and the poll thread logs it after processing.
void record_reply_error();
template <typename F>
void guarded(F&& body) {
    try {
        body();
    } catch (...) {
        record_reply_error();
    }
}

// Tests replace the clock that ages pending resolutions, and the bound of a registration wait.
using steady_clock_fn = std::chrono::steady_clock::time_point (*)();
void set_steady_clock(steady_clock_fn clock);
std::chrono::steady_clock::time_point steady_now();
void set_registration_wait(std::chrono::milliseconds bound);

} // namespace detail
} // namespace zeroconf
