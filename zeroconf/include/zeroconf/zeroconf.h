#pragma once

// DNS-SD discovery: one client and its poll thread serve browses (each instance found is
// resolved and its host's IPv4 address queried), registrations and host-name lookups. Every
// listener call comes on a client's poll thread.

#include <boost/core/noncopyable.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zeroconf {

class browser_listener {
public:
    virtual void service_resolved(uint32_t interface_index, const char* name, const char* regtype,
                                  const char* host, const char* address, uint16_t port,
                                  const std::vector<std::string>& txt) = 0;
    virtual void service_removed(uint32_t interface_index, const char* name,
                                 const char* regtype) = 0;

protected:
    // Owned through a shared pointer of the concrete type, never deleted through this one.
    ~browser_listener() = default;
};

class browser {
public:
    explicit browser(const boost::shared_ptr<browser_listener>& listener) : listener_(listener) {}
    virtual ~browser() = default;
    virtual void update() {}

protected:
    boost::shared_ptr<browser_listener> listener_;
};

class hostname_browser_listener {
public:
    virtual void hostname_resolved(uint32_t interface_index, const char* hostname,
                                   const char* address) = 0;
    virtual void hostname_removed(uint32_t interface_index, const char* hostname) = 0;

protected:
    ~hostname_browser_listener() = default;
};

class hostname_browser {
public:
    explicit hostname_browser(const boost::shared_ptr<hostname_browser_listener>& listener)
        : listener_(listener) {}
    virtual ~hostname_browser() = default;

protected:
    boost::shared_ptr<hostname_browser_listener> listener_;
};

class service {
public:
    enum class state : int { none = 0, failed = 1, name_collision = 2, registered = 3 };

    explicit service(const boost::function<void(state)>& callback) : callback_(callback) {}
    virtual ~service() = default;

protected:
    state state_ = state::none;
    boost::function<void(state)> callback_;
};

class client : public boost::enable_shared_from_this<client>, private boost::noncopyable {
public:
    explicit client(int interface_index) : interface_index_(interface_index) {}
    virtual ~client() = default;

    virtual boost::shared_ptr<browser> browse(const std::string& name_filter,
                                              const std::string& type, const std::string& subtype,
                                              const boost::shared_ptr<browser_listener>& listener,
                                              bool reconfirm) = 0;
    virtual boost::shared_ptr<browser> browse(const std::string& name_filter,
                                              const std::string& type, const std::string& domain,
                                              const std::string& subtype,
                                              const boost::shared_ptr<browser_listener>& listener,
                                              bool reconfirm) = 0;
    virtual boost::shared_ptr<hostname_browser>
    resolve_hostname(const std::string& hostname,
                     const boost::shared_ptr<hostname_browser_listener>& listener) = 0;
    virtual boost::shared_ptr<service>
    register_service(const std::string& name, const std::string& type, uint16_t port,
                     const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
                     const boost::function<void(service::state)>& callback) = 0;

    int interface_index() const { return interface_index_; }

protected:
    int interface_index_;
    boost::recursive_mutex mutex_;
};

// A negative index means all interfaces. The caller owns the result and must put it into a
// boost::shared_ptr<client> at once; its poll thread is already running.
client* create_client(int interface_index);

// With an empty callback, waits (bounded) for the first outcome and throws
// "Service registration failed." unless it is registered. Never call it on a poll thread.
boost::shared_ptr<service> register_service_and_wait(
    const boost::shared_ptr<client>& client, const std::string& name, const std::string& type,
    uint16_t port, const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
    const boost::function<void(service::state)>& callback);

} // namespace zeroconf
