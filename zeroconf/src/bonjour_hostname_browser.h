/*
 * Splits a hostname browser into a public owner and an impl that is both a hostname_browser and a
 * dns_service, so one object holds the running query and the listener its replies go to.
 */
#pragma once

#include "bonjour_client.h"

namespace zeroconf {

class bonjour_hostname_browser : public hostname_browser {
public:
    bonjour_hostname_browser(const boost::shared_ptr<bonjour_client>& client,
                             const std::string& hostname,
                             const boost::shared_ptr<hostname_browser_listener>& listener);
    ~bonjour_hostname_browser() override;

    class impl;

private:
    boost::shared_ptr<impl> impl_;
};

class bonjour_hostname_browser::impl : public hostname_browser, public dns_service {
public:
    impl(const boost::shared_ptr<bonjour_client>& client, const std::string& hostname,
         const boost::shared_ptr<hostname_browser_listener>& listener);

private:
    static void GetAddrInfo_reply(DNSServiceRef request, DNSServiceFlags flags,
                                  uint32_t interface_index, DNSServiceErrorType error_code,
                                  const char* hostname, const struct sockaddr* address,
                                  uint32_t ttl, void* context);

    // Name that replies are matched against; it is set before the query starts, because the reply
    // handler reads it.
    std::string hostname_;
};

} // namespace zeroconf
