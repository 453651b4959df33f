/*
 * Registers a service with DNS-SD and reports the outcome through a callback. The public object
 * owns an impl, whose constructor assembles the type string and TXT data and then calls
 * start_register. The daemon's answer comes to the static register_reply, which maps the error
 * code to a state, stores it and passes it on. An immediate refusal throws out of the constructor
 * instead.
 */
#include "bonjour_service.h"

#include "support/Log.h"

#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <stdexcept>

namespace zeroconf {
namespace {
constexpr size_t kMaxName = 64;
}

bonjour_service::bonjour_service(const boost::shared_ptr<bonjour_client>& client,
                                 const std::string& name, const std::string& type, uint16_t port,
                                 const std::vector<std::string>& subtypes,
                                 const std::vector<std::string>& txt,
                                 const boost::function<void(service::state)>& callback)
    : service(callback) {
    impl_ = boost::make_shared<impl>(client, name, type, port, subtypes, txt, callback);
    impl_->attach();
}

bonjour_service::~bonjour_service() {
    if (impl_) {
        // Done while impl_ is still valid; the reset afterwards gives up only this object's share
        // of the impl.
        impl_->remove_dns_service();
        impl_.reset();
    }
}

bonjour_service::impl::impl(const boost::shared_ptr<bonjour_client>& client,
                            const std::string& name, const std::string& type, uint16_t port,
                            const std::vector<std::string>& subtypes,
                            const std::vector<std::string>& txt,
                            const boost::function<void(service::state)>& callback)
    : service(callback), dns_service(client), name_(name), regtype_(type), port_(port), txt_(txt) {
    for (const std::string& subtype : subtypes) {
        // DNS-SD takes subtypes as a comma-separated tail of the type: "_http._tcp" with "_a" and
        // "_b" becomes "_http._tcp,_a,_b".
        regtype_ += "," + subtype;
    }
    // Must come last, since it passes the finished regtype_ and the other members to the
    // registration.
    start_register();
}

void bonjour_service::impl::start_register() {
    if (name_.size() >= kMaxName) {
        ZR_LOG(zr::log::Error, "service name \"%s\" is too long(%zu) should be < %u\n",
               name_.c_str(), name_.size(), static_cast<unsigned>(kMaxName));
    }
    // With NoAutoRename a name conflict is reported as an error rather than solved by picking a
    // new name, which is what makes name_collision reachable. The two null arguments select the
    // default domain and host. The port goes out in network order, so 8080 (0x1F90) is sent as
    // bytes 1F 90. The TXT length fits 16 bits because the record builder refuses totals of 0x8000
    // or more.
    DNSServiceErrorType result = DNSServiceRegister(
        &sd_ref_, kDNSServiceFlagsNoAutoRename, static_cast<uint32_t>(client_->interface_index()),
        name_.c_str(), regtype_.c_str(), nullptr, nullptr, htons(port_),
        static_cast<uint16_t>(txt_.length()), txt_.data(), &impl::register_reply, this);
    if (result != kDNSServiceErr_NoError) {
        sd_ref_ = nullptr;
        throw std::runtime_error("Could not register service \"" + name_ + "\" (" +
                                 std::to_string(result) + ").");
    }
}

void bonjour_service::impl::register_reply(DNSServiceRef, DNSServiceFlags,
                                           DNSServiceErrorType error_code, const char*, const char*,
                                           const char*, void* context) {
    detail::guarded([&] {
        auto* self = static_cast<impl*>(context);
        state outcome = state::registered;
        if (error_code == kDNSServiceErr_NameConflict) {
            ZR_LOG(zr::log::Error, "bonjour_service failed name collision (%i)\n", error_code);
            outcome = state::name_collision;
        } else if (error_code != kDNSServiceErr_NoError) {
            ZR_LOG(zr::log::Error, "bonjour_service failed (%i)\n", error_code);
            outcome = state::failed;
        }
        // Stored before the callback runs, so code called from there already finds the new state.
        self->state_ = outcome;
        self->callback_(outcome);
    });
}

} // namespace zeroconf
