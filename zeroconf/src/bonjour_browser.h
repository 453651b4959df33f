/*
 * Declares the types that browse for DNS-SD services and resolve what is found. A bonjour_browser
 * holds a shared impl, which is itself a dns_service with the browse request. What a browse reply
 * reports (interface, name, type, domain) has the form start_resolve takes, and a bonjour_resolver
 * carries one instance through its resolve and address queries. The impl and its resolvers are
 * tied by the listener and by an event counter held through shared pointers.
 */
#pragma once

#include "bonjour_client.h"

#include <chrono>

namespace zeroconf {

class bonjour_browser : public browser {
public:
    bonjour_browser(const boost::shared_ptr<bonjour_client>& client, const std::string& name_filter,
                    const std::string& regtype, const boost::shared_ptr<browser_listener>& listener,
                    bool reconfirm);
    // Browses the given domain, on all interfaces.
    bonjour_browser(const boost::shared_ptr<bonjour_client>& client, const std::string& name_filter,
                    const std::string& regtype, const std::string& domain,
                    const boost::shared_ptr<browser_listener>& listener, bool reconfirm);
    ~bonjour_browser() override;

    void update() override;

    class impl;

private:
    // The impl needs shared ownership: attach() calls shared_from_this(), and remove_dns_service()
    // can match the list entry only while a strong reference exists. Detach it before this pointer
    // lets go of the last one.
    boost::shared_ptr<impl> impl_;
};

class bonjour_browser::impl : public browser, public dns_service {
public:
    // The domain comes as a pointer so that null can mean "none given", which a string reference
    // could not express.
    impl(const boost::shared_ptr<bonjour_client>& client, const std::string& name_filter,
         const std::string& regtype, const std::string* domain,
         const boost::shared_ptr<browser_listener>& listener, bool reconfirm);

private:
    // Static because DNS-SD calls it as a plain C function; the object travels in context. It runs
    // inside DNSServiceProcessResult, with sd_mutex_ held by the poll thread.
    static void browse_reply(DNSServiceRef request, DNSServiceFlags flags, uint32_t interface_index,
                             DNSServiceErrorType error_code, const char* service_name,
                             const char* regtype, const char* reply_domain, void* context);

    std::string name_filter_;
    // Shared by pointer, so a resolver that outlives the impl can still read it.
    boost::shared_ptr<uint32_t> event_counter_;
    bool reconfirm_;
};

class bonjour_resolver;

// One pending resolution; its address is the context of the resolve and query requests.
class resolver_context {
public:
    virtual ~resolver_context();

    std::chrono::steady_clock::time_point started_{};
    bool active_ = false;
    // A strong reference, unlike the weak one in the client's list: while the context holds it,
    // the resolver stays alive.
    boost::shared_ptr<bonjour_resolver> resolver_;
};

// Resolves one instance, then queries its host's IPv4 address through the same request field.
class bonjour_resolver : public dns_service {
public:
    bonjour_resolver(const boost::shared_ptr<bonjour_client>& client, const std::string& regtype,
                     const boost::shared_ptr<browser_listener>& listener,
                     const boost::shared_ptr<uint32_t>& event_counter, bool reconfirm);

    static bool start_resolve(bool reconfirm, const boost::shared_ptr<uint32_t>& event_counter,
                              const boost::shared_ptr<bonjour_client>& client,
                              const boost::shared_ptr<browser_listener>& listener,
                              DNSServiceFlags flags, uint32_t interface_index,
                              const char* service_name, const char* regtype,
                              const char* reply_domain);

    std::string regtype_;
    boost::shared_ptr<browser_listener> listener_;
    boost::shared_ptr<uint32_t> event_counter_;
    // Has no default here, and neither has reconfirm_, so the constructor must set both before
    // they are read.
    uint32_t snapshot_;
    bool reconfirm_;
    uint32_t interface_index_ = 0;
    std::string name_;
    std::string host_;
    uint16_t port_ = 0;
    std::vector<std::string> txt_;

private:
    // DNS-SD passes port in network byte order: port 80 arrives as 0x5000 on a little-endian host.
    // The txt bytes are length-prefixed entries without terminators, so a byte 3 followed by "a=1"
    // is one entry.
    static void resolve_reply(DNSServiceRef request, DNSServiceFlags flags,
                              uint32_t interface_index, DNSServiceErrorType error_code,
                              const char* fullname, const char* host_target, uint16_t port,
                              uint16_t txt_length, const unsigned char* txt, void* context);
    static void qr_reply(DNSServiceRef request, DNSServiceFlags flags, uint32_t interface_index,
                         DNSServiceErrorType error_code, const char* fullname, uint16_t rrtype,
                         uint16_t rrclass, uint16_t rdlen, const void* rdata, uint32_t ttl,
                         void* context);
    // Matches the signature of dns_service::hook_, which the poll loop calls with hook_arg_ for
    // idle operations.
    static void reap_stale_query(void* context);

    void resolved(DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error_code,
                  const char* fullname, const char* host_target, uint16_t port, uint16_t txt_length,
                  const unsigned char* txt, resolver_context* context);
    void answered(uint32_t interface_index, DNSServiceErrorType error_code, const char* fullname,
                  uint16_t rrtype, uint16_t rrclass, uint16_t rdlen, const void* rdata,
                  resolver_context* context);
};

// The instance label of a full name, with its escapes undone ("\." "\\" "\DDD"); empty when an
// escape is malformed.
std::string unescape_service_name(const std::string& escaped);

} // namespace zeroconf
