/*
 * Watches one hostname's IPv4 addresses through DNS-SD and turns the answers into listener calls.
 * The public object only owns an impl, whose constructor starts the query and hands over its raw
 * this pointer as context. Replies arrive in the static GetAddrInfo_reply, which recovers the
 * impl, drops errors and other names, then reports an address as resolved or removed.
 */
#include "bonjour_hostname_browser.h"

#include "support/Log.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <netinet/in.h>
#include <stdexcept>

namespace zeroconf {

bonjour_hostname_browser::bonjour_hostname_browser(
    const boost::shared_ptr<bonjour_client>& client, const std::string& hostname,
    const boost::shared_ptr<hostname_browser_listener>& listener)
    : hostname_browser(listener) {
    impl_ = boost::make_shared<impl>(client, hostname, listener);
    // Reached only when the impl constructor did not throw, so a failed query is never attached.
    impl_->attach();
}

bonjour_hostname_browser::~bonjour_hostname_browser() {
    if (impl_) {
        // Resetting impl_ destroys the impl only if no other shared_ptr holds it, so the service
        // is removed explicitly first.
        impl_->remove_dns_service();
        impl_.reset();
    }
    listener_.reset();
}

bonjour_hostname_browser::impl::impl(const boost::shared_ptr<bonjour_client>& client,
                                     const std::string& hostname,
                                     const boost::shared_ptr<hostname_browser_listener>& listener)
    : hostname_browser(listener), dns_service(client), hostname_(hostname) {
    DNSServiceErrorType result = DNSServiceGetAddrInfo(
        &sd_ref_, kDNSServiceFlagsReturnIntermediates,
        static_cast<uint32_t>(client->interface_index()), kDNSServiceProtocol_IPv4,
        hostname_.c_str(), &impl::GetAddrInfo_reply, this);
    if (result != kDNSServiceErr_NoError) {
        // The dns_service base is still destroyed when this constructor throws, so it must not
        // find a stale reference.
        sd_ref_ = nullptr;
        throw std::runtime_error("DNSServiceGetAddrInfo() failed (" + std::to_string(result) +
                                 ").");
    }
}

void bonjour_hostname_browser::impl::GetAddrInfo_reply(
    DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error_code,
    const char* hostname, const struct sockaddr* address, uint32_t, void* context) {
    detail::guarded([&] {
        auto* self = static_cast<impl*>(context);
        if (error_code != kDNSServiceErr_NoError) {
            ZR_LOG_CATEGORY("zeroconf_category", zr::log::Error, "errorCode = %d\n", error_code);
            return;
        }
        const char* name = hostname ? hostname : "";
        // The comparison is byte for byte, so a difference in case or a trailing dot drops the
        // reply. An empty hostname_ lets every name through.
        if (!self->hostname_.empty() && self->hostname_ != name) {
            return;
        }
        void* listener = self->listener_.get();
        if (flags & kDNSServiceFlagsAdd) {
            // Stays empty when the address is null or not IPv4, and the listener is then called
            // with an empty string.
            char text[256] = {};
            if (address && address->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(address);
                const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
                snprintf(text, 16, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
            }
            ZR_LOG(zr::log::Debug, "[%p] Hostname Resolved %s -> %s\n", listener, name, text);
            self->listener_->hostname_resolved(interface_index, name, text);
        } else {
            ZR_LOG(zr::log::Debug, "[%p] Hostname Rmv %s\n", listener, name);
            self->listener_->hostname_removed(interface_index, name);
        }
    });
}

} // namespace zeroconf
