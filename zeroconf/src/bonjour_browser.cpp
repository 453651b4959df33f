/*
 * Turns DNS-SD browse events into listener calls carrying host, IPv4 address, port and TXT
 * entries. An added instance starts a bonjour_resolver, which runs DNSServiceResolve and then, on
 * the same object, an A-record query for the host it learned; a removal goes straight to the
 * listener. A heap-allocated resolver_context accompanies both requests as their callback context
 * and owns the resolver, so deleting it ends the resolution. With a name filter, an event counter
 * shared by the browse and its resolvers suppresses results overtaken by a newer event.
 */
#include "bonjour_browser.h"

#include "dns_txt_record.h"

#include "support/Log.h"

#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace zeroconf {
namespace {

constexpr const char* kCategory = "zeroconf_category";
// Applies to each request, not to the resolution as a whole: started_ is set anew when the address
// query replaces the resolve request.
constexpr auto kStaleAfter = std::chrono::seconds(300);

// The first '.' behind an even run of backslashes ends the instance label.
size_t label_end(const std::string& fullname) {
    for (size_t i = 0; i < fullname.size(); ++i) {
        if (fullname[i] != '.') {
            continue;
        }
        // An odd run means the dot itself is escaped. In a\.b._http the dot at index 2 follows one
        // backslash and is skipped, so the label ends at 4; in a\\._http the two backslashes are
        // an escaped backslash and the dot at 3 ends the label.
        size_t backslashes = 0;
        while (backslashes < i && fullname[i - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// Replaces from left to right and resumes behind the inserted text, so output is not matched
// again: four backslashes halved by this become two, not one. The search text must not be empty,
// or the loop would match forever.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

} // namespace

// Decodes the DNS presentation form of an instance label: My\032Printer becomes "My Printer" and
// a\.b becomes a.b. A malformed numeric escape makes the whole result empty instead of partly
// decoded.
std::string unescape_service_name(const std::string& escaped) {
    std::string copy = escaped;
    replace_all(copy, "\\.", ".");
    std::string out;
    for (size_t i = 0; i < copy.size();) {
        if (copy[i] != '\\') {
            out += copy[i++];
            continue;
        }
        // Both characters are consumed together, so the second backslash is not mistaken for the
        // start of a numeric escape; the last replace_all reduces the pair to one.
        if (i + 1 < copy.size() && copy[i + 1] == '\\') {
            out += "\\\\";
            i += 2;
            continue;
        }
        // A numeric escape takes four characters, the backslash and three digits.
        if (copy.size() - i < 4) {
            return "";
        }
        char digits[4] = {copy[i + 1], copy[i + 2], copy[i + 3], 0};
        char* end = nullptr;
        // Base 10 is explicit because the codes have leading zeros: 032 is 32, a space, where
        // octal would give 26. Larger values keep their low byte, so 300 becomes 44.
        long value = strtol(digits, &end, 10);
        if (end != digits + 3) {
            return "";
        }
        out += static_cast<char>(value & 0xff);
        i += 4;
    }
    replace_all(out, "\\\\", "\\");
    return out;
}

// ---- bonjour_browser -------------------------------------------------------------------------

bonjour_browser::bonjour_browser(const boost::shared_ptr<bonjour_client>& client,
                                 const std::string& name_filter, const std::string& regtype,
                                 const boost::shared_ptr<browser_listener>& listener,
                                 bool reconfirm)
    : browser(listener) {
    impl_ = boost::make_shared<impl>(client, name_filter, regtype, nullptr, listener, reconfirm);
    // The impl is a browser too and holds its own reference to the listener; clearing this one
    // leaves the impl's as the reference that the callbacks use.
    listener_.reset();
    // Attached only after construction succeeded: if the daemon refuses the browse, the impl
    // constructor throws and nothing has been attached.
    impl_->attach();
}

bonjour_browser::bonjour_browser(const boost::shared_ptr<bonjour_client>& client,
                                 const std::string& name_filter, const std::string& regtype,
                                 const std::string& domain,
                                 const boost::shared_ptr<browser_listener>& listener,
                                 bool reconfirm)
    : browser(listener) {
    impl_ = boost::make_shared<impl>(client, name_filter, regtype, &domain, listener, reconfirm);
    listener_.reset();
    impl_->attach();
}

bonjour_browser::~bonjour_browser() {
    if (impl_) {
        // The request is withdrawn explicitly, because releasing this pointer alone would not end
        // it if another reference to the impl existed.
        impl_->remove_dns_service();
        impl_.reset();
    }
}

void bonjour_browser::update() {
    if (impl_) {
        impl_->update();
    }
}

bonjour_browser::impl::impl(const boost::shared_ptr<bonjour_client>& client,
                            const std::string& name_filter, const std::string& regtype,
                            const std::string* domain,
                            const boost::shared_ptr<browser_listener>& listener, bool reconfirm)
    : browser(listener), dns_service(client), name_filter_(name_filter),
      event_counter_(boost::make_shared<uint32_t>(0)), reconfirm_(reconfirm) {
    uint32_t index = domain ? 0 : static_cast<uint32_t>(client->interface_index());
    DNSServiceErrorType result =
        DNSServiceBrowse(&sd_ref_, kDNSServiceFlagsWakeOnResolve, index, regtype.c_str(),
                         domain ? domain->c_str() : nullptr, &impl::browse_reply, this);
    if (result != kDNSServiceErr_NoError) {
        // A failed call leaves no usable reference, so the field is cleared before the exception
        // unwinds the base class.
        sd_ref_ = nullptr;
        throw std::runtime_error("DNSServiceBrowse() failed (" + std::to_string(result) + ").");
    }
}

void bonjour_browser::impl::browse_reply(DNSServiceRef, DNSServiceFlags flags,
                                         uint32_t interface_index, DNSServiceErrorType error_code,
                                         const char* service_name, const char* regtype,
                                         const char* reply_domain, void* context) {
    detail::guarded([&] {
        auto* self = static_cast<impl*>(context);
        if (error_code != kDNSServiceErr_NoError) {
            ZR_LOG_CATEGORY(kCategory, zr::log::Error, "errorCode = %d\n", error_code);
            return;
        }
        if (!self->name_filter_.empty()) {
            // Filtering is an exact, case-sensitive comparison with the instance name and applies
            // to removals as well as additions.
            if (self->name_filter_ != service_name) {
                return;
            }
            // Raised before a resolver is created, so that the new one snapshots the new value
            // while those still running hold an older one.
            ++*self->event_counter_;
        }
        if (flags & kDNSServiceFlagsAdd) {
            bonjour_resolver::start_resolve(self->reconfirm_, self->event_counter_, self->client_,
                                            self->listener_, flags, interface_index, service_name,
                                            regtype, reply_domain);
        } else {
            self->listener_->service_removed(interface_index, service_name, regtype);
        }
    });
}

// ---- resolutions -----------------------------------------------------------------------------

resolver_context::~resolver_context() {
    // Deleting the context is the one way a resolution is ended here, whether by error, answer or
    // age; the request is withdrawn before the reference is let go.
    if (resolver_) {
        resolver_->remove_dns_service();
        resolver_.reset();
    }
}

// Takes its snapshot of the shared counter now; answered() compares the two later, so the counter
// pointer must not be null.
bonjour_resolver::bonjour_resolver(const boost::shared_ptr<bonjour_client>& client,
                                   const std::string& regtype,
                                   const boost::shared_ptr<browser_listener>& listener,
                                   const boost::shared_ptr<uint32_t>& event_counter, bool reconfirm)
    : dns_service(client), regtype_(regtype), listener_(listener), event_counter_(event_counter),
      snapshot_(*event_counter), reconfirm_(reconfirm) {}

// Starts resolving one instance and returns false if the daemon refuses. On success nobody here
// keeps the context: the reply handlers or reap_stale_query() delete it.
bool bonjour_resolver::start_resolve(bool reconfirm,
                                     const boost::shared_ptr<uint32_t>& event_counter,
                                     const boost::shared_ptr<bonjour_client>& client,
                                     const boost::shared_ptr<browser_listener>& listener,
                                     DNSServiceFlags flags, uint32_t interface_index,
                                     const char* service_name, const char* regtype,
                                     const char* reply_domain) {
    auto* context = new resolver_context;
    auto resolver = boost::make_shared<bonjour_resolver>(client, regtype ? regtype : "", listener,
                                                         event_counter, reconfirm);
    context->resolver_ = resolver;
    DNSServiceErrorType result =
        DNSServiceResolve(&resolver->sd_ref_, flags, interface_index, service_name, regtype,
                          reply_domain, &bonjour_resolver::resolve_reply, context);
    context->active_ = true;
    context->started_ = detail::steady_now();
    // The hook gets the same raw context as the reply callback, so age can end a resolution whose
    // reply never comes. It is set before attach(), together with the start time it relies on.
    resolver->hook_ = &bonjour_resolver::reap_stale_query;
    resolver->hook_arg_ = context;
    if (result != kDNSServiceErr_NoError) {
        ZR_LOG_CATEGORY(kCategory, zr::log::Error, "DNSServiceResolve() failed (%d)\n", result);
        // Cleared first, because deleting the context runs remove_dns_service() on this resolver.
        resolver->sd_ref_ = nullptr;
        delete context;
        return false;
    }
    resolver->attach();
    return true;
}

void bonjour_resolver::resolve_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                     DNSServiceErrorType error_code, const char* fullname,
                                     const char* host_target, uint16_t port, uint16_t txt_length,
                                     const unsigned char* txt, void* context) {
    detail::guarded([&] {
        auto* ctx = static_cast<resolver_context*>(context);
        // This local reference keeps the resolver alive through the call, since resolved() may
        // delete the context that owns it.
        boost::shared_ptr<bonjour_resolver> resolver = ctx->resolver_;
        resolver->resolved(flags, interface_index, error_code, fullname, host_target, port,
                           txt_length, txt, ctx);
    });
}

void bonjour_resolver::resolved(DNSServiceFlags, uint32_t interface_index,
                                DNSServiceErrorType error_code, const char* fullname,
                                const char* host_target, uint16_t port, uint16_t txt_length,
                                const unsigned char* txt, resolver_context* context) {
    std::string full = fullname ? fullname : "";
    size_t end = label_end(full);
    if (end == std::string::npos) {
        throw std::runtime_error("illegal service name");
    }
    // The part before the first unescaped dot, still in escaped form; for a\.b._http._tcp.local.
    // it is a\.b.
    std::string instance = full.substr(0, end);
    if (error_code != kDNSServiceErr_NoError) {
        ZR_LOG_CATEGORY(kCategory, zr::log::Error, "errorCode = %d\n", error_code);
        delete context;
        return;
    }
    // Saved for answered(), which gets only the address record. The listener is thus told the
    // interface of the resolve reply, not that of the address reply.
    interface_index_ = interface_index;
    name_ = unescape_service_name(instance);
    host_ = host_target ? host_target : "";
    // DNS-SD delivers the port in network byte order.
    port_ = ntohs(port);
    parse_txt_record(txt_, txt_length, txt);

    // A resolve request keeps running until it is deallocated, and its reference must be released
    // before the same field takes the address query.
    DNSServiceRefDeallocate(sd_ref_);
    sd_ref_ = nullptr;
    DNSServiceErrorType result =
        DNSServiceQueryRecord(&sd_ref_, 0, interface_index, host_.c_str(), kDNSServiceType_A,
                              kDNSServiceClass_IN, &bonjour_resolver::qr_reply, context);
    // Restarts the age limit, giving the address query its own 300 seconds.
    context->active_ = true;
    context->started_ = detail::steady_now();
    if (result == kDNSServiceErr_NoError) {
        return;
    }
    sd_ref_ = nullptr;
    ZR_LOG_CATEGORY(kCategory, zr::log::Error, "DNSServiceQueryRecord failed (%d)\n", result);
    if (result == kDNSServiceErr_BadParam) {
        ZR_LOG(zr::log::Error,
               "DNSServiceQueryRecord failed (%i = wrong parameters)\n"
               "resolve_reply(n/a, %i, %s, %s, %u, %u, %p, %p)\n"
               "DNSServiceQueryRecord(%p, %i, %i, %s, %i, %i, %p, %p)\n",
               result, error_code, full.c_str(), host_.c_str(), static_cast<unsigned>(port),
               static_cast<unsigned>(txt_length), static_cast<const void*>(txt),
               static_cast<void*>(context), static_cast<void*>(&sd_ref_), 0,
               static_cast<int>(interface_index), host_.c_str(), 1, 1,
               reinterpret_cast<void*>(&bonjour_resolver::qr_reply), static_cast<void*>(context));
    } else {
        ZR_LOG(zr::log::Error, "DNSServiceQueryRecord failed (%d)\n", result);
    }
    // Reached only when the query could not be started: no further callback will come, so the
    // context has to be released here.
    delete context;
}

void bonjour_resolver::qr_reply(DNSServiceRef, DNSServiceFlags, uint32_t interface_index,
                                DNSServiceErrorType error_code, const char* fullname,
                                uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                                const void* rdata, uint32_t, void* context) {
    detail::guarded([&] {
        auto* ctx = static_cast<resolver_context*>(context);
        // Needed for the same reason as in resolve_reply(): answered() ends by deleting the owner
        // of this resolver on most paths.
        boost::shared_ptr<bonjour_resolver> resolver = ctx->resolver_;
        resolver->answered(interface_index, error_code, fullname, rrtype, rrclass, rdlen, rdata,
                           ctx);
    });
}

void bonjour_resolver::answered(uint32_t interface_index, DNSServiceErrorType error_code,
                                const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                uint16_t rdlen, const void* rdata, resolver_context* context) {
    if (error_code != kDNSServiceErr_NoError) {
        ZR_LOG_CATEGORY(kCategory, zr::log::Error, "errorCode = %d\n", error_code);
        delete context;
        return;
    }
    // An IPv4 address is exactly four bytes. Any other length leaves the context in place, so a
    // later answer can still finish the resolution or the age limit can end it.
    if (rdlen != 4) {
        ZR_LOG(zr::log::Error, "Bonjour DNSServiceQueryRecord IPV6 unmanaged qr_reply!\n");
        return;
    }
    // The first IPv4 answer ends the resolution, even when the listener throws.
    std::unique_ptr<resolver_context> ending(context);
    const auto* bytes = static_cast<const unsigned char*>(rdata);
    char address[16];
    snprintf(address, sizeof address, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    // Asks the daemon to verify the record it just delivered, using the interface of this reply;
    // the listener still gets the address without waiting for the outcome.
    if (reconfirm_) {
        ZR_LOG(zr::log::Warning,
               "%s seems out dated -> force daemon to verify the validity of this record\n",
               fullname);
        DNSServiceReconfirmRecord(kDNSServiceFlagsForce, interface_index, fullname, rrtype, rrclass,
                                  rdlen, rdata);
    }
    // Suppose a filtered add raised the counter to 1 and this resolver noted 1. A removal before
    // the address arrives makes it 2, and the outdated result is dropped. Without a filter the
    // counter stays 0 and results pass.
    if (snapshot_ == *event_counter_) {
        listener_->service_resolved(interface_index_, name_.c_str(), regtype_.c_str(),
                                    host_.c_str(), address, port_, txt_);
    }
}

void bonjour_resolver::reap_stale_query(void* context) {
    auto* ctx = static_cast<resolver_context*>(context);
    // An age of exactly 300 seconds already counts as stale; anything younger is left alone.
    if (!ctx->active_ || detail::steady_now() - ctx->started_ < kStaleAfter) {
        return;
    }
    // The socket number has to be read before the delete, which withdraws the request it belongs
    // to.
    ZR_LOG(zr::log::Error,
           "Bonjour has left a query incomplete. We need to clean up the leftover socket: %d\n",
           DNSServiceRefSockFD(ctx->resolver_->sd_ref_));
    delete ctx;
}

} // namespace zeroconf
