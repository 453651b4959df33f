/*
 * Declares a service registration as a public owner plus an impl that is both a service and a
 * dns_service. The impl keeps its own copies of the registration data and is the context pointer
 * for replies, so it has to stay alive while the registration is active.
 */
#pragma once

#include "bonjour_client.h"
#include "dns_txt_record.h"

namespace zeroconf {

class bonjour_service : public service {
public:
    bonjour_service(const boost::shared_ptr<bonjour_client>& client, const std::string& name,
                    const std::string& type, uint16_t port,
                    const std::vector<std::string>& subtypes, const std::vector<std::string>& txt,
                    const boost::function<void(service::state)>& callback);
    ~bonjour_service() override;

    class impl;

private:
    boost::shared_ptr<impl> impl_;
};

class bonjour_service::impl : public service, public dns_service {
public:
    impl(const boost::shared_ptr<bonjour_client>& client, const std::string& name,
         const std::string& type, uint16_t port, const std::vector<std::string>& subtypes,
         const std::vector<std::string>& txt,
         const boost::function<void(service::state)>& callback);

private:
    void start_register();
    static void register_reply(DNSServiceRef request, DNSServiceFlags flags,
                               DNSServiceErrorType error_code, const char* name,
                               const char* regtype, const char* domain, void* context);

    std::string name_;
    // Type followed by any subtypes, each preceded by a comma.
    std::string regtype_;
    // Host byte order; converted only when registering.
    uint16_t port_;
    // Encoded once during construction, before the registration reads its bytes and length.
    dns_txt_records txt_;
};

} // namespace zeroconf
