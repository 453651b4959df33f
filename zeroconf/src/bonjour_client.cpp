/*
 * Runs a client's DNS-SD requests on one background thread. Each attached dns_service sits as a
 * weak reference in the client's loop_state; poll repeats poll_pass, which collects the sockets,
 * waits in select(), then lets DNS-SD deliver replies and runs the hooks of idle operations. A
 * reply or hook may drop the last reference to the client, so the thread works on loop_state alone
 * and rechecks stop_ after each one. The factory at the end creates clients, and
 * register_service_and_wait makes an asynchronous registration a blocking call.
 */
#include "bonjour_client.h"

#include "bonjour_browser.h"
#include "bonjour_hostname_browser.h"
#include "bonjour_service.h"

#include "support/Log.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/select.h>

namespace zeroconf {
namespace {

// Counts valid sockets in one pass, including those too high for select(): the 1024th is accepted,
// the 1025th ends the poll thread.
constexpr int kMaxSockets = 1024;
// Sleep for passes in which select() did not do the waiting: nothing to watch, a failing select(),
// or only failed processing.
const boost::chrono::milliseconds kPause(100);

// Per thread, because reply functions run on the thread that called DNSServiceProcessResult; a
// failure recorded elsewhere cannot be mistaken for one of the poll thread's.
thread_local bool t_reply_failed = false;

// Null selects the real steady clock.
std::atomic<detail::steady_clock_fn> g_clock{nullptr};
// Kept as a plain count of milliseconds so it can be atomic; 20000 is 20 seconds.
std::atomic<int64_t> g_registration_wait_ms{20000};

} // namespace

namespace detail {

void record_reply_error() {
    t_reply_failed = true;
}

void set_steady_clock(steady_clock_fn clock) {
    g_clock.store(clock);
}

std::chrono::steady_clock::time_point steady_now() {
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces it
    // in between.
    steady_clock_fn clock = g_clock.load();
    return clock ? clock() : std::chrono::steady_clock::now();
}

void set_registration_wait(std::chrono::milliseconds bound) {
    g_registration_wait_ms.store(bound.count());
}

} // namespace detail

// ---- dns_service -----------------------------------------------------------------------------

dns_service::dns_service(boost::shared_ptr<bonjour_client> client) : client_(std::move(client)) {}

// The request is released first because remove_dns_service reaches the list through client_.
// Resetting client_ may then destroy the client itself, on whichever thread runs this destructor.
dns_service::~dns_service() {
    remove_dns_service();
    client_.reset();
    hook_ = nullptr;
}

// Needs an object already owned by a shared_ptr, so a constructor cannot call it. The list gets a
// weak reference, which leaves the operation's lifetime to its owners; the poll thread picks it up
// on its next pass.
void dns_service::attach() {
    boost::weak_ptr<dns_service> self = shared_from_this();
    bonjour_client::loop_state& loop = *client_->loop_;
    boost::lock_guard<boost::recursive_mutex> lock(loop.services_mutex_);
    loop.services_.push_back(self);
}

void dns_service::remove_dns_service() {
    {
        // Operations found on the way are let go only after the lock, so a destruction they
        // cause never runs under it.
        std::vector<boost::shared_ptr<dns_service>> met;
        bonjour_client::loop_state& loop = *client_->loop_;
        boost::lock_guard<boost::recursive_mutex> lock(loop.services_mutex_);
        for (auto it = loop.services_.begin(); it != loop.services_.end(); ++it) {
            // Once the last strong reference is gone, lock() yields null even for this object's
            // own entry, so a call from the destructor cannot recognise it. That is why an
            // attached operation has to be removed while still owned.
            boost::shared_ptr<dns_service> entry = it->lock();
            if (!entry) {
                ZR_LOG(zr::log::Error,
                       "dns_service::remove_dns_service: must have been called before "
                       "shared_ptr's counter reaches 0\n");
                continue;
            }
            if (entry.get() == this) {
                loop.services_.erase(it);
                break;
            }
            met.push_back(std::move(entry));
        }
    }
    // Taken only after services_mutex_ is released. A reply function that removes its own request
    // already holds sd_mutex_ when it takes services_mutex_, so nesting them the other way round
    // here could deadlock with it. If the poll thread is processing this request, another thread
    // waits here until that ends; a null sd_ref_ makes repeated calls harmless.
    boost::lock_guard<boost::recursive_mutex> lock(sd_mutex_);
    if (sd_ref_) {
        DNSServiceRefDeallocate(sd_ref_);
        sd_ref_ = nullptr;
    }
}

// ---- bonjour_client --------------------------------------------------------------------------

bonjour_client::bonjour_client(int interface_index)
    : client(interface_index), loop_(boost::make_shared<loop_state>()) {
    // The thread gets its own shared_ptr to the loop state, so the state lasts until both the
    // client and the thread have let go of it.
    poll_thread_ = boost::make_shared<boost::thread>(&bonjour_client::poll, loop_);
}

bonjour_client::~bonjour_client() {
    // Must be set before the join, since the loop ends only when it sees this flag. An idle thread
    // notices within about 100 ms, the select() timeout.
    loop_->stop_ = true;
    // When a reply or hook dropped the last reference, this runs on the poll thread, which cannot
    // join itself. It is detached instead and leaves poll_pass at the next check of stop_.
    if (poll_thread_->get_id() != boost::this_thread::get_id()) {
        poll_thread_->join();
    } else {
        ZR_LOG(zr::log::Info, "destroyed from poll_thread_\n");
        poll_thread_->detach();
    }
}

// Works only while a shared_ptr owns the client; the operations created below keep the client
// alive through the pointer returned here.
boost::shared_ptr<bonjour_client> bonjour_client::self() {
    return boost::static_pointer_cast<bonjour_client>(shared_from_this());
}

boost::shared_ptr<browser>
bonjour_client::browse(const std::string& name_filter, const std::string& type,
                       const std::string& subtype,
                       const boost::shared_ptr<browser_listener>& listener, bool reconfirm) {
    boost::shared_ptr<bonjour_client> me = self();
    // DNS-SD expects a subtype after a comma: "_http._tcp" with "_printer" becomes
    // "_http._tcp,_printer".
    std::string regtype = subtype.empty() ? type : type + "," + subtype;
    return boost::make_shared<bonjour_browser>(me, name_filter, regtype, listener, reconfirm);
}

boost::shared_ptr<browser>
bonjour_client::browse(const std::string& name_filter, const std::string& type,
                       const std::string& domain, const std::string& subtype,
                       const boost::shared_ptr<browser_listener>& listener, bool reconfirm) {
    boost::shared_ptr<bonjour_client> me = self();
    std::string regtype = subtype.empty() ? type : type + "," + subtype;
    return boost::make_shared<bonjour_browser>(me, name_filter, regtype, domain, listener,
                                               reconfirm);
}

boost::shared_ptr<hostname_browser>
bonjour_client::resolve_hostname(const std::string& hostname,
                                 const boost::shared_ptr<hostname_browser_listener>& listener) {
    boost::shared_ptr<bonjour_client> me = self();
    // A runtime_error from the constructor becomes a null result, so callers must test for it;
    // other exceptions pass through.
    try {
        return boost::make_shared<bonjour_hostname_browser>(me, hostname, listener);
    } catch (const std::runtime_error& error) {
        ZR_LOG(zr::log::Error, "[%i] %s  %s; runtime error %s\n", interface_index_,
               hostname.c_str(), "", error.what());
        return {};
    }
}

boost::shared_ptr<service>
bonjour_client::register_service(const std::string& name, const std::string& type, uint16_t port,
                                 const std::vector<std::string>& subtypes,
                                 const std::vector<std::string>& txt,
                                 const boost::function<void(service::state)>& callback) {
    boost::shared_ptr<bonjour_client> me = self();
    try {
        return boost::make_shared<bonjour_service>(me, name, type, port, subtypes, txt, callback);
    } catch (const std::runtime_error& error) {
        ZR_LOG(zr::log::Error, "[%i] %s  %s; runtime error %s\n", interface_index_, name.c_str(),
               type.c_str(), error.what());
        return {};
    }
}

// Static and given only the loop state, so it never depends on the client object still existing.
void bonjour_client::poll(const boost::shared_ptr<loop_state>& loop) {
    try {
        while (!loop->stop_) {
            poll_pass(*loop);
        }
    } catch (const std::exception&) {
        // Only "fdset too small." gets here; it ends this thread, not the process.
    }
}

// One round of the loop: copy the list, build the set, wait, sort operations into ready and idle,
// then serve them. Between these steps only weak references are kept, so owners can release an
// operation at any point, and each step has to lock it again and recheck its request.
void bonjour_client::poll_pass(loop_state& loop) {
    struct watched {
        boost::weak_ptr<dns_service> operation;
        int fd;
    };
    fd_set read_set;
    FD_ZERO(&read_set);
    int highest = -1;
    int counted = 0;
    std::vector<watched> watch;
    {
        // Strong references are taken under the lock and dropped after it, so no operation is
        // destroyed, and no per-operation lock taken, while it is held.
        std::vector<boost::shared_ptr<dns_service>> live;
        {
            boost::lock_guard<boost::recursive_mutex> lock(loop.services_mutex_);
            for (const auto& entry : loop.services_) {
                if (boost::shared_ptr<dns_service> operation = entry.lock()) {
                    live.push_back(std::move(operation));
                }
            }
        }
        for (const auto& operation : live) {
            int fd = -1;
            DNSServiceRef ref = nullptr;
            try {
                // Held just to read the request and its socket; the socket number can be outdated
                // by the time select() returns, which the second lookup below detects.
                boost::lock_guard<boost::recursive_mutex> lock(operation->sd_mutex_);
                ref = operation->sd_ref_;
                fd = ref ? DNSServiceRefSockFD(ref) : -1;
            } catch (...) {
                ZR_LOG(zr::log::Error, "exception in DNSServiceRefSockFD.1\n");
                continue;
            }
            if (fd == -1 || !ref) {
                ZR_LOG(zr::log::Error,
                       "Invalid file descriptor or sd_ref_; fd = %i; sd_ref_ = %p\n", fd,
                       static_cast<void*>(ref));
                continue;
            }
            if (++counted > kMaxSockets) {
                ZR_LOG(zr::log::Error, "fdset too small\n");
                throw std::runtime_error("fdset too small.");
            }
            if (fd >= FD_SETSIZE) {
                // select() cannot watch it; writing it into the set would overrun the set.
                if (!operation->unselectable_reported_) {
                    operation->unselectable_reported_ = true;
                    ZR_LOG(zr::log::Error, "socket %i does not fit select(); request not served\n",
                           fd);
                }
                continue;
            }
            FD_SET(fd, &read_set);
            highest = std::max(highest, fd);
            watch.push_back({operation, fd});
        }
    }
    if (loop.stop_) {
        return; // letting go of the list's references destroyed the client
    }
    if (highest < 0) {
        boost::this_thread::sleep_for(kPause);
        return;
    }

    // 100000 microseconds, or 100 ms. This also bounds how long a newly attached operation or a
    // stop request waits to be noticed while the network is quiet.
    timeval timeout{0, 100000};
    // select() wants the highest descriptor plus one: with sockets 5 and 9 the first argument is
    // 10.
    int n = select(highest + 1, &read_set, nullptr, nullptr, &timeout);
    if (loop.stop_) {
        return;
    }
    if (n < 0) {
        // Saved at once, because logging may change errno.
        int error = errno;
        ZR_LOG(zr::log::Error, "select() returned %d errno %d %s\n", n, error, strerror(error));
        // A failure that persists must not turn the loop into a spin.
        boost::this_thread::sleep_for(kPause);
        return;
    }

    std::vector<boost::weak_ptr<dns_service>> ready;
    std::vector<boost::weak_ptr<dns_service>> idle;
    if (n == 0) {
        // Time-outs run the idle hooks too: on a quiet network no socket ever becomes ready,
        // and pending resolutions must still age out.
        for (const watched& entry : watch) {
            idle.push_back(entry.operation);
        }
    } else {
        for (const watched& entry : watch) {
            // n counts the ready sockets not yet matched, and the scan ends when it reaches 0.
            // With three watched operations and only the second ready, the first becomes idle, the
            // second ready, and the third enters neither list, so its hook waits for a later pass.
            if (n <= 0) {
                break;
            }
            boost::shared_ptr<dns_service> operation = entry.operation.lock();
            if (!operation) {
                continue;
            }
            int fd = -1;
            try {
                boost::lock_guard<boost::recursive_mutex> lock(operation->sd_mutex_);
                fd = operation->sd_ref_ ? DNSServiceRefSockFD(operation->sd_ref_) : -1;
            } catch (...) {
                ZR_LOG(zr::log::Error, "exception in DNSServiceRefSockFD.2\n");
                continue;
            }
            // A request replaced since the set was built has a socket select() did not watch.
            if (fd == entry.fd && FD_ISSET(fd, &read_set)) {
                ready.push_back(entry.operation);
                --n;
            } else {
                idle.push_back(entry.operation);
            }
        }
    }

    int served = 0;
    int refused = 0;
    for (const auto& entry : ready) {
        boost::shared_ptr<dns_service> operation = entry.lock();
        if (!operation) {
            ZR_LOG(zr::log::Warning, "dns_service has been destroyed\n");
            continue;
        }
        DNSServiceErrorType result = kDNSServiceErr_NoError;
        bool processed = false;
        // Cleared for each operation, so a failure recorded for an earlier one is not reported
        // again.
        t_reply_failed = false;
        try {
            boost::lock_guard<boost::recursive_mutex> lock(operation->sd_mutex_);
            // Checked again because a reply served earlier in this pass may have released this
            // request. In that case processed stays false and the operation counts as neither
            // served nor refused.
            if (operation->sd_ref_) {
                result = DNSServiceProcessResult(operation->sd_ref_);
                processed = true;
            }
        } catch (...) {
            t_reply_failed = true;
        }
        if (t_reply_failed) {
            ZR_LOG(zr::log::Error, "exception in DNSServiceProcessResult\n");
        }
        if (result == kDNSServiceErr_BadParam) {
            ZR_LOG(zr::log::CallbackOnly, "DNSServiceProcessResult returned %d\n", result);
        } else if (result != kDNSServiceErr_NoError) {
            ZR_LOG(zr::log::Error, "DNSServiceProcessResult returned %d\n", result);
        }
        if (processed) {
            (result == kDNSServiceErr_NoError ? served : refused)++;
        }
        // Dropped before stop_ is read: this may be the last reference to the operation, and
        // through client_ to the client, whose destructor then sets stop_ right here.
        operation.reset();
        if (loop.stop_) {
            return; // the client went with that reply
        }
    }

    for (const auto& entry : idle) {
        boost::shared_ptr<dns_service> operation = entry.lock();
        // Both the hook and its argument must be set, so a null hook_arg_ turns the hook off. The
        // strong reference keeps the operation alive during the call, which runs without
        // sd_mutex_.
        if (!operation || !operation->hook_arg_ || !operation->hook_) {
            continue;
        }
        try {
            operation->hook_(operation->hook_arg_);
        } catch (...) {
            ZR_LOG(zr::log::Error, "exception in idle hook\n");
        }
        operation.reset();
        if (loop.stop_) {
            return;
        }
    }

    // Two refused and none served gives a 100 ms pause; a single success among several refusals
    // gives none.
    if (refused > 0 && served == 0) {
        // Sockets that stay readable while processing fails would otherwise spin this loop.
        boost::this_thread::sleep_for(kPause);
    }
}

// ---- factory and waiting registration ---------------------------------------------------------

client* create_client(int interface_index) {
    // Negative indexes become 0, so -1 yields 0 while 3 stays 3. The caller owns the raw pointer
    // and must put it into a boost::shared_ptr before browsing or registering, as self() relies on
    // it.
    return new bonjour_client(interface_index < 0 ? 0 : interface_index);
}

void my_service_listener::state_changed(service::state state) {
    try {
        promise_.set_value(state);
    } catch (const boost::future_error&) {
        // Only the first outcome counts.
    }
}

// With a callback it returns at once, and the result may be null. Without one it blocks until the
// first reported state or the time limit, and throws unless that state is registered. Calling it
// on the client's poll thread would stall that client's other operations for the whole wait.
boost::shared_ptr<service> register_service_and_wait(
    const boost::shared_ptr<client>& client, const std::string& name, const std::string& type,
    uint16_t port, const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
    const boost::function<void(service::state)>& callback) {
    if (callback) {
        return client->register_service(name, type, port, subtypes, txt, callback);
    }
    auto listener = boost::make_shared<my_service_listener>();
    auto outcome = listener->promise_.get_future();
    // The bound copy of listener keeps the promise alive inside the callback, so a state reported
    // after this function has returned or thrown still finds a valid object.
    boost::function<void(service::state)> relay =
        boost::bind(&my_service_listener::state_changed, listener, boost::placeholders::_1);
    boost::shared_ptr<service> result =
        client->register_service(name, type, port, subtypes, txt, relay);
    if (!result) {
        throw std::runtime_error("Service registration failed.");
    }
    // Bounded: a daemon that never answers must not hold the caller for ever.
    boost::chrono::milliseconds bound(g_registration_wait_ms.load());
    // The order matters: get() alone would block without limit, so it runs only once wait_for
    // reports a ready result. On a throw, the local reference to the service is dropped.
    if (outcome.wait_for(bound) != boost::future_status::ready ||
        outcome.get() != service::state::registered) {
        throw std::runtime_error("Service registration failed.");
    }
    return result;
}

} // namespace zeroconf
