// The DNS-SD calls on libavahi-client. One client connection and its event thread serve every
// request; that thread only queues replies, and DNSServiceProcessResult delivers them.

#include "dnssd/Request.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>

namespace {

using dnssd::withoutTrailingDot;
using dnssd::withTrailingDot;

// Avahi returns errors as negative numbers and AVAHI_OK as 0. Several of its codes fold into one
// DNS-SD code, so a caller can't tell a bad port from a bad name; a code not listed here becomes
// kDNSServiceErr_Unknown.
DNSServiceErrorType mapError(int avahiError) {
    switch (avahiError) {
    case AVAHI_OK:
        return kDNSServiceErr_NoError;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR:
        return kDNSServiceErr_ServiceNotRunning;
    case AVAHI_ERR_BAD_STATE:
        return kDNSServiceErr_BadState;
    case AVAHI_ERR_COLLISION:
        return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_NO_MEMORY:
        return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_TIMEOUT:
        return kDNSServiceErr_Timeout;
    case AVAHI_ERR_NOT_FOUND:
        return kDNSServiceErr_NoSuchName;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_ARGUMENT:
        return kDNSServiceErr_BadParam;
    default:
        return kDNSServiceErr_Unknown;
    }
}

AvahiIfIndex toAvahi(uint32_t interfaceIndex) {
    return interfaceIndex == kDNSServiceInterfaceIndexAny
               ? AVAHI_IF_UNSPEC
               : static_cast<AvahiIfIndex>(interfaceIndex);
}

// Avahi marks an unspecified interface with a negative index, while DNS-SD replies use 0 for it;
// without the check -1 would turn into 4294967295.
uint32_t fromAvahi(AvahiIfIndex interface) {
    return interface < 0 ? 0u : static_cast<uint32_t>(interface);
}

// Avahi takes a null domain or host as its default, but not an empty string. The pointer belongs
// to text, so text must outlive the call it is passed to.
const char* orNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

struct Request;

// One connection to the daemon with its event thread. Replaced once the daemon has gone away;
// the old one is freed when its last request is.
class Connection {
public:
    // Returns the shared connection, or makes a new one if there is none or it has failed. On
    // failure it returns null and sets error; on success it leaves error untouched.
    static std::shared_ptr<Connection> open(DNSServiceErrorType& error);
    ~Connection();

    // The event thread holds this same lock while it runs callbacks, so holding it keeps callbacks
    // out. It is meant for the other threads and must not be taken from inside a callback.
    void lock() { avahi_threaded_poll_lock(poll_); }
    void unlock() { avahi_threaded_poll_unlock(poll_); }
    AvahiClient* client() const { return client_; }
    bool failed() const { return failed_; }
    // The client keeps one error number for all its objects, so read it under the lock, straight
    // after the call or in the callback that failed.
    int lastError() const { return avahi_client_errno(client_); }

    // Under lock().
    void add(Request* request) { requests_.insert(request); }
    // Erasing a request that is absent does nothing, which is what happens when it is released
    // after fail() has emptied the set.
    void remove(Request* request) { requests_.erase(request); }

private:
    // Avahi can call this from inside avahi_client_new, before client_ is assigned, so it must
    // work from userdata alone.
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    void fail();

    // Made before the client and freed after it, because the client registers its watches and
    // timeouts here.
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    // Written on the event thread while the poll lock is held, read with it held.
    bool failed_ = false;
    // Not owned. A request enters once its Avahi object exists and leaves in release(), before it
    // is deleted, so fail() meets no dangling pointer.
    std::set<Request*> requests_;
};

// Holds the poll lock for a scope. It keeps a plain reference, so the connection must outlive the
// guard.
class ConnectionGuard {
public:
    explicit ConnectionGuard(Connection& connection) : connection_(connection) {
        connection_.lock();
    }
    ~ConnectionGuard() { connection_.unlock(); }
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

private:
    Connection& connection_;
};

// Base of the five request kinds. Its address is the userdata of the Avahi callbacks, so it must
// stay in place from the moment its Avahi object is made until that object is freed.
struct Request : DNSServiceRequest {
    explicit Request(std::shared_ptr<Connection> c) : connection(std::move(c)) {}

    void release() override {
        // The pointer is empty after a first release, so a second one does nothing.
        if (!connection) {
            return;
        }
        {
            // With the lock held no callback is running, and once the Avahi objects are freed none
            // can start with this request as its userdata.
            ConnectionGuard guard(*connection);
            freeAvahiObjects();
            connection->remove(this);
        }
        // This may drop the last reference and run ~Connection, which stops the event thread and
        // frees the poll. It has to come after the guard's scope, or the guard would unlock a poll
        // that no longer exists.
        connection.reset();
    }

    // Under the connection's lock. A failed client frees these itself.
    void freeAvahiObjects() {
        if (serviceBrowser) {
            avahi_service_browser_free(serviceBrowser);
        }
        if (serviceResolver) {
            avahi_service_resolver_free(serviceResolver);
        }
        if (recordBrowser) {
            avahi_record_browser_free(recordBrowser);
        }
        if (hostResolver) {
            avahi_host_name_resolver_free(hostResolver);
        }
        if (entryGroup) {
            avahi_entry_group_free(entryGroup);
        }
        forgetAvahiObjects();
    }
    // Drops the pointers without freeing anything. After a client failure this makes a later
    // freeAvahiObjects() a no-op, as it finds only nulls.
    void forgetAvahiObjects() {
        serviceBrowser = nullptr;
        serviceResolver = nullptr;
        recordBrowser = nullptr;
        hostResolver = nullptr;
        entryGroup = nullptr;
    }

    // The reply that tells the request its daemon went away.
    virtual dnssd::Reply errorReply(DNSServiceErrorType error) = 0;

    // Counts, per answer, the protocols it arrived over, so each answer is reported once.
    // Event thread only.
    bool firstSighting(const std::string& key, AvahiProtocol protocol) {
        // Bit 0 stands for IPv4 and bit 1 for IPv6. An answer new over IPv4 goes 0 to 1 and is
        // reported; new over IPv6 goes 1 to 3 and is not. Removal over IPv4 leaves 2, still
        // silent; removal over IPv6 leaves 0, and lastSighting() reports it.
        unsigned& seen = sightings[key];
        bool first = seen == 0;
        seen |= 1u << (protocol == AVAHI_PROTO_INET6 ? 1 : 0);
        return first;
    }
    bool lastSighting(const std::string& key, AvahiProtocol protocol) {
        // Uses find rather than operator[], so removing an answer that was never seen returns
        // false and leaves no empty entry behind.
        auto it = sightings.find(key);
        if (it == sightings.end()) {
            return false;
        }
        it->second &= ~(1u << (protocol == AVAHI_PROTO_INET6 ? 1 : 0));
        if (it->second != 0) {
            return false;
        }
        // Erasing keeps the map to the answers now present, and a service that comes back counts
        // as a first sighting again.
        sightings.erase(it);
        return true;
    }

    // Keeps the connection alive while this request exists, even after open() has replaced it with
    // a newer one.
    std::shared_ptr<Connection> connection;
    void* context = nullptr;
    // Each request kind sets one of these five pointers and the others stay null, so
    // freeAvahiObjects() can serve them all.
    AvahiServiceBrowser* serviceBrowser = nullptr;
    AvahiServiceResolver* serviceResolver = nullptr;
    AvahiRecordBrowser* recordBrowser = nullptr;
    AvahiHostNameResolver* hostResolver = nullptr;
    AvahiEntryGroup* entryGroup = nullptr;
    // Used by the browse and record callbacks, whose keys hold the interface and the answer but
    // not the protocol.
    std::map<std::string, unsigned> sightings;
};

// The mutex guards current and also serializes open(), so two threads can't each create a
// connection. Since current holds a reference, the connection stays up when no request is left.
struct Process {
    std::mutex mutex;
    std::shared_ptr<Connection> current;
};

Process& process() {
    // Never destroyed: requests may outlive static destruction at exit.
    static Process* instance = new Process;
    return *instance;
}

// Takes the process mutex first and the poll lock inside it. Keep that order, and don't take the
// process mutex in a callback: the event thread holds the poll lock then, and the two could
// deadlock.
std::shared_ptr<Connection> Connection::open(DNSServiceErrorType& error) {
    Process& p = process();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.current) {
        // failed_ is written on the event thread, so it is read under the lock. The answer can be
        // stale as soon as the lock is dropped, which is why start() checks again.
        p.current->lock();
        bool failed = p.current->failed_;
        p.current->unlock();
        if (!failed) {
            return p.current;
        }
    }
    // On the early returns below, the destructor frees whatever was made so far. p.current is left
    // as it was, so the next call tries afresh.
    auto connection = std::make_shared<Connection>();
    connection->poll_ = avahi_threaded_poll_new();
    if (!connection->poll_) {
        error = kDNSServiceErr_NoMemory;
        return nullptr;
    }
    int avahiError = 0;
    // The event thread is not running yet, so no lock is needed. With no flags set, creation fails
    // when the daemon is absent instead of waiting for it to appear.
    connection->client_ = avahi_client_new(
        avahi_threaded_poll_get(connection->poll_), static_cast<AvahiClientFlags>(0),
        &Connection::clientCallback, connection.get(), &avahiError);
    if (!connection->client_ || avahi_threaded_poll_start(connection->poll_) < 0) {
        error = kDNSServiceErr_ServiceNotRunning;
        return nullptr;
    }
    // This may destroy a failed connection that no request holds any more, which waits for its
    // event thread to end. That can't block for good, because the event thread doesn't take the
    // process mutex held here.
    p.current = connection;
    return connection;
}

// The order matters: stopping the poll waits for the event thread, so no callback runs while the
// client is freed, and the client still needs the poll to remove its watches. It must not run on
// the event thread itself. The null checks cover a connection that open() gave up on halfway.
Connection::~Connection() {
    if (poll_) {
        avahi_threaded_poll_stop(poll_);
    }
    if (client_) {
        avahi_client_free(client_);
    }
    if (poll_) {
        avahi_threaded_poll_free(poll_);
    }
}

void Connection::clientCallback(AvahiClient*, AvahiClientState state, void* userdata) {
    if (state == AVAHI_CLIENT_FAILURE) {
        static_cast<Connection*>(userdata)->fail();
    }
}

// Setting failed_ makes start() refuse this connection and open() replace it. Each request then
// gets one last kDNSServiceErr_ServiceNotRunning reply, and its queue takes no more after that.
void Connection::fail() {
    failed_ = true;
    for (Request* request : requests_) {
        request->forgetAvahiObjects();
        request->queue.close(request->errorReply(kDNSServiceErr_ServiceNotRunning));
    }
    // The requests themselves live on until their owners release them; they just need no further
    // notice from this connection.
    requests_.clear();
}

// Starts one request: the backend object is made under the connection's lock, so no event can
// reach the request before it is complete.
template <typename R, typename Make>
DNSServiceErrorType start(DNSServiceRef* sdRef, std::unique_ptr<R> request, Make make) {
    // An early return deletes the request through its unique_ptr without calling release(), which
    // is enough here because it has no Avahi object yet.
    if (!sdRef) {
        return kDNSServiceErr_BadParam;
    }
    Connection& connection = *request->connection;
    {
        ConnectionGuard guard(connection);
        // The daemon may have gone away between open() and this lock. A request added after fail()
        // had run would wait for a reply that never comes.
        if (connection.failed()) {
            return kDNSServiceErr_ServiceNotRunning;
        }
        DNSServiceErrorType error = make(*request);
        if (error != kDNSServiceErr_NoError) {
            // make may fail after creating an object, as when a registration has its entry group
            // but adding the service fails. That object still points at the request about to be
            // deleted, so it is freed while the lock keeps callbacks out.
            request->freeAvahiObjects();
            return error;
        }
        // Done under the same lock as the failed() check, so the event thread can't run fail() in
        // between and miss this request.
        connection.add(request.get());
    }
    *sdRef = request.release();
    return kDNSServiceErr_NoError;
}

// Makes a request that is not started yet: the caller fills in the remaining fields and hands it
// to start(). Null means no connection could be had, with the reason in error.
template <typename R, typename Callback>
std::unique_ptr<R> newRequest(DNSServiceErrorType& error, Callback callback, void* context) {
    std::shared_ptr<Connection> connection = Connection::open(error);
    if (!connection) {
        return nullptr;
    }
    auto request = std::make_unique<R>(std::move(connection));
    request->callback = callback;
    request->context = context;
    return request;
}

// ---- browse ----------------------------------------------------------------------------------

struct BrowseRequest : Request {
    using Request::Request;
    dnssd::Reply errorReply(DNSServiceErrorType error) override {
        // The lambda copies what it needs instead of holding the request, so it stays valid
        // whatever happens to the fields after it was queued.
        return [cb = callback, ctx = context, error](DNSServiceRef ref) {
            cb(ref, 0, 0, error, "", "", "", ctx);
        };
    }
    DNSServiceBrowseReply callback = nullptr;
    // The type without its subtype, even when browsing by subtype, as the replies name the main
    // type.
    std::string type;
};

void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                    AvahiBrowserEvent event, const char* name, const char*, const char* domain,
                    AvahiLookupResultFlags, void* userdata) {
    auto* request = static_cast<BrowseRequest*>(userdata);
    // The error is queued with push(), not close(), so the queue still accepts later replies.
    if (event == AVAHI_BROWSER_FAILURE) {
        request->queue.push(request->errorReply(mapError(request->connection->lastError())));
        return;
    }
    // The remaining events, such as the end of the cached or initial results, carry no service to
    // report.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) {
        return;
    }
    std::string instance = name ? name : "";
    std::string replyDomain = withTrailingDot(domain ? domain : "local");
    // Interface 2, "Printer" and "local." give "2\0Printer\0local.". The NULs keep the fields from
    // running together, since C strings can't contain one. The interface is part of the key, so a
    // service seen on two interfaces is reported for each.
    std::string key = std::to_string(interface) + '\0' + instance + '\0' + replyDomain;
    bool add = event == AVAHI_BROWSER_NEW;
    // An addition passes on its first protocol and a removal on its last, so a service seen over
    // both IPv4 and IPv6 yields one add and one remove.
    if (add ? !request->firstSighting(key, protocol) : !request->lastSighting(key, protocol)) {
        return;
    }
    request->queue.push([cb = request->callback, ctx = request->context, add, instance,
                         regtype = withTrailingDot(request->type), replyDomain,
                         index = fromAvahi(interface)](DNSServiceRef ref) {
        cb(ref, add ? kDNSServiceFlagsAdd : 0, index, kDNSServiceErr_NoError, instance.c_str(),
           regtype.c_str(), replyDomain.c_str(), ctx);
    });
}

// ---- resolve ---------------------------------------------------------------------------------

struct ResolveRequest : Request {
    using Request::Request;
    dnssd::Reply errorReply(DNSServiceErrorType error) override {
        return [cb = callback, ctx = context, error, name = fullName,
                index = interfaceIndex](DNSServiceRef ref) {
            cb(ref, 0, index, error, name.c_str(), "", 0, 0, nullptr, ctx);
        };
    }
    DNSServiceResolveReply callback = nullptr;
    std::string fullName;
    uint32_t interfaceIndex = 0;
    // Host, port and TXT data of the latest answer reported. Just one is kept, so answers A, A, B,
    // A give the replies A, B, A.
    std::string lastAnswer;
};

// Builds TXT record data: each entry as a length byte followed by its bytes, so "a=1" becomes 3,
// 'a', '=', '1'. An entry must fit in 255 bytes, the most one length byte can express.
std::vector<unsigned char> serializeTxt(AvahiStringList* txt) {
    std::vector<unsigned char> data;
    for (AvahiStringList* entry = txt; entry; entry = avahi_string_list_get_next(entry)) {
        size_t size = avahi_string_list_get_size(entry);
        data.push_back(static_cast<unsigned char>(size));
        const uint8_t* text = avahi_string_list_get_text(entry);
        data.insert(data.end(), text, text + size);
    }
    if (data.empty()) {
        data.push_back(0); // an empty TXT record still holds one empty string
    }
    return data;
}

void resolveCallback(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                     AvahiResolverEvent event, const char*, const char*, const char*,
                     const char* hostName, const AvahiAddress*, uint16_t port, AvahiStringList* txt,
                     AvahiLookupResultFlags, void* userdata) {
    auto* request = static_cast<ResolveRequest*>(userdata);
    if (event != AVAHI_RESOLVER_FOUND) {
        request->queue.push(request->errorReply(mapError(request->connection->lastError())));
        return;
    }
    std::vector<unsigned char> data = serializeTxt(txt);
    std::string host = withTrailingDot(hostName ? hostName : "");
    // The interface is left out, so the same host, port and TXT data arriving from another
    // interface right afterwards are not reported again.
    std::string answer =
        host + '\0' + std::to_string(port) + '\0' + std::string(data.begin(), data.end());
    if (answer == request->lastAnswer) {
        return;
    }
    request->lastAnswer = answer;
    // Avahi gives the port in host byte order and DNS-SD replies carry it in network order: 8080
    // is 0x1F90, which must lie in memory as 1F 90.
    request->queue.push([cb = request->callback, ctx = request->context, name = request->fullName,
                         host, port = htons(port), data,
                         index = fromAvahi(interface)](DNSServiceRef ref) {
        cb(ref, 0, index, kDNSServiceErr_NoError, name.c_str(), host.c_str(), port,
           static_cast<uint16_t>(data.size()), data.data(), ctx);
    });
}

// ---- record query ----------------------------------------------------------------------------

struct QueryRequest : Request {
    using Request::Request;
    dnssd::Reply errorReply(DNSServiceErrorType error) override {
        return [cb = callback, ctx = context, error, name = fullName, rrtype = rrtype,
                rrclass = rrclass](DNSServiceRef ref) {
            cb(ref, 0, 0, error, name.c_str(), rrtype, rrclass, 0, nullptr, 0, ctx);
        };
    }
    DNSServiceQueryRecordReply callback = nullptr;
    std::string fullName;
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;
};

void recordCallback(AvahiRecordBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                    AvahiBrowserEvent event, const char*, uint16_t clazz, uint16_t type,
                    const void* rdata, size_t size, AvahiLookupResultFlags, void* userdata) {
    auto* request = static_cast<QueryRequest*>(userdata);
    if (event == AVAHI_BROWSER_FAILURE) {
        request->queue.push(request->errorReply(mapError(request->connection->lastError())));
        return;
    }
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) {
        return;
    }
    // Record data is binary and may contain NUL bytes, so it is copied by size; the reply runs
    // later, when Avahi's buffer may be gone.
    std::string data(static_cast<const char*>(rdata), size);
    std::string key = std::to_string(interface) + '\0' + data;
    bool add = event == AVAHI_BROWSER_NEW;
    if (add ? !request->firstSighting(key, protocol) : !request->lastSighting(key, protocol)) {
        return;
    }
    request->queue.push([cb = request->callback, ctx = request->context, add, data, clazz, type,
                         name = request->fullName,
                         index = fromAvahi(interface)](DNSServiceRef ref) {
        // Type and class come from the answer, the name from the caller's question. Avahi's
        // callback passes no TTL, so a fixed 120 is reported, for removals too.
        cb(ref, add ? kDNSServiceFlagsAdd : 0, index, kDNSServiceErr_NoError, name.c_str(), type,
           clazz, static_cast<uint16_t>(data.size()), data.data(), 120, ctx);
    });
}

// ---- address lookup --------------------------------------------------------------------------

struct AddressRequest : Request {
    using Request::Request;
    dnssd::Reply errorReply(DNSServiceErrorType error) override {
        return [cb = callback, ctx = context, error, name = hostName](DNSServiceRef ref) {
            cb(ref, 0, 0, error, name.c_str(), nullptr, 0, ctx);
        };
    }
    DNSServiceGetAddrInfoReply callback = nullptr;
    std::string hostName;
    std::string lastAnswer;
};

void hostCallback(AvahiHostNameResolver*, AvahiIfIndex interface, AvahiProtocol,
                  AvahiResolverEvent event, const char*, const AvahiAddress* address,
                  AvahiLookupResultFlags, void* userdata) {
    auto* request = static_cast<AddressRequest*>(userdata);
    // The null check matters because the address is read below.
    if (event != AVAHI_RESOLVER_FOUND || !address) {
        request->queue.push(request->errorReply(mapError(request->connection->lastError())));
        return;
    }
    // Zeroed so that two equal addresses compare equal byte for byte, including padding and the
    // unused tail.
    sockaddr_storage storage{};
    if (address->proto == AVAHI_PROTO_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        // Avahi stores IPv4 addresses in network byte order, as sin_addr expects, so there is no
        // byte swap.
        in->sin_addr.s_addr = address->data.ipv4.address;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, address->data.ipv6.address, sizeof in6->sin6_addr);
    }
    // The comparison takes in the address family as well, but not the interface. As with
    // resolving, just the latest answer is remembered.
    std::string answer(reinterpret_cast<const char*>(&storage), sizeof storage);
    if (answer == request->lastAnswer) {
        return;
    }
    request->lastAnswer = answer;
    // The reply names the host as it was asked for, so callers can match it.
    request->queue.push([cb = request->callback, ctx = request->context, storage,
                         name = request->hostName,
                         index = fromAvahi(interface)](DNSServiceRef ref) {
        cb(ref, kDNSServiceFlagsAdd, index, kDNSServiceErr_NoError, name.c_str(),
           reinterpret_cast<const sockaddr*>(&storage), 120, ctx);
    });
}

// ---- registration ----------------------------------------------------------------------------

struct RegisterRequest : Request {
    using Request::Request;
    // Doubles as the success reply: groupCallback passes kDNSServiceErr_NoError, and the caller
    // then gets the registered name and type.
    dnssd::Reply errorReply(DNSServiceErrorType error) override {
        return [cb = callback, ctx = context, error, name = name, type = type](DNSServiceRef ref) {
            cb(ref, 0, error, name.c_str(), type.c_str(), "local.", ctx);
        };
    }
    DNSServiceRegisterReply callback = nullptr;
    std::string name;
    std::string type;
};

// Avahi first calls this from inside avahi_entry_group_new, before entryGroup is set, so it must
// not use that field.
void groupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
    auto* request = static_cast<RegisterRequest*>(userdata);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        request->queue.push(request->errorReply(kDNSServiceErr_NoError));
        break;
    // No other name is tried here; the caller learns of the conflict and has to register again
    // under a new one.
    case AVAHI_ENTRY_GROUP_COLLISION:
        request->queue.push(request->errorReply(kDNSServiceErr_NameConflict));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        request->queue.push(request->errorReply(mapError(request->connection->lastError())));
        break;
    // The uncommitted and registering states are steps on the way and tell the caller nothing yet.
    default:
        break;
    }
}

} // namespace

extern "C" {

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                     const char* regtype, const char* domain,
                                     DNSServiceBrowseReply callBack, void* context) {
    if (!regtype || !callBack) {
        return kDNSServiceErr_BadParam;
    }
    dnssd::RegType parts = dnssd::splitRegType(regtype);
    // Avahi browses one type at a time, so at most one subtype can narrow the search;
    // "_http._tcp,_a,_b" is refused.
    if (parts.subtypes.size() > 1) {
        return kDNSServiceErr_BadParam;
    }
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    auto request = newRequest<BrowseRequest>(error, callBack, context);
    if (!request) {
        return error;
    }
    request->type = parts.type;
    // "_http._tcp,_a" is browsed as "_a._sub._http._tcp", and plain "_http._tcp" as itself.
    std::string browsed =
        parts.subtypes.empty() ? parts.type : parts.subtypes[0] + "._sub." + parts.type;
    std::string inDomain = withoutTrailingDot(domain ? domain : "");
    // Capturing by reference works because start() runs the lambda before it returns, while these
    // locals still exist.
    return start(sdRef, std::move(request), [&](BrowseRequest& r) -> DNSServiceErrorType {
        // &r stays valid after this call: moving the unique_ptr and releasing it into sdRef don't
        // move the request itself. The unspecified protocol means both IPv4 and IPv6, hence the
        // sightings.
        r.serviceBrowser = avahi_service_browser_new(
            r.connection->client(), toAvahi(interfaceIndex), AVAHI_PROTO_UNSPEC, browsed.c_str(),
            orNull(inDomain), static_cast<AvahiLookupFlags>(0), browseCallback, &r);
        return r.serviceBrowser ? kDNSServiceErr_NoError : mapError(r.connection->lastError());
    });
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context) {
    if (!name || !regtype || !callBack) {
        return kDNSServiceErr_BadParam;
    }
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    auto request = newRequest<ResolveRequest>(error, callBack, context);
    if (!request) {
        return error;
    }
    std::string type = dnssd::splitRegType(regtype).type;
    std::string inDomain = withoutTrailingDot(domain ? domain : "");
    request->interfaceIndex = interfaceIndex;
    // Instance "A.B" of type "_ipp._tcp" with no domain becomes "A\.B._ipp._tcp.local."; without
    // the escape, the dot in the name would read as a label boundary.
    request->fullName = dnssd::escapeLabel(name) + "." + type + "." +
                        withTrailingDot(inDomain.empty() ? "local" : inDomain);
    return start(sdRef, std::move(request), [&](ResolveRequest& r) -> DNSServiceErrorType {
        // Avahi gets the raw instance name, not the escaped one. AVAHI_LOOKUP_NO_ADDRESS skips the
        // address lookup, as the reply needs just host, port and TXT data.
        r.serviceResolver = avahi_service_resolver_new(
            r.connection->client(), toAvahi(interfaceIndex), AVAHI_PROTO_UNSPEC, name, type.c_str(),
            orNull(inDomain), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, resolveCallback, &r);
        return r.serviceResolver ? kDNSServiceErr_NoError : mapError(r.connection->lastError());
    });
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags,
                                          uint32_t interfaceIndex, const char* fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void* context) {
    if (!fullname || !*fullname || !callBack) {
        return kDNSServiceErr_BadParam;
    }
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    auto request = newRequest<QueryRequest>(error, callBack, context);
    if (!request) {
        return error;
    }
    // Replies repeat the name exactly as the caller spelled it, while Avahi is asked without the
    // trailing dot.
    request->fullName = fullname;
    request->rrtype = rrtype;
    request->rrclass = rrclass;
    std::string queried = withoutTrailingDot(fullname);
    return start(sdRef, std::move(request), [&](QueryRequest& r) -> DNSServiceErrorType {
        r.recordBrowser = avahi_record_browser_new(
            r.connection->client(), toAvahi(interfaceIndex), AVAHI_PROTO_UNSPEC, queried.c_str(),
            rrclass, rrtype, static_cast<AvahiLookupFlags>(0), recordCallback, &r);
        return r.recordBrowser ? kDNSServiceErr_NoError : mapError(r.connection->lastError());
    });
}

DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags, uint32_t, const char*, uint16_t,
                                              uint16_t, uint16_t, const void*) {
    // The daemon offers no way to have a cached record verified again.
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context) {
    if (!hostname || !*hostname || !callBack) {
        return kDNSServiceErr_BadParam;
    }
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    auto request = newRequest<AddressRequest>(error, callBack, context);
    if (!request) {
        return error;
    }
    request->hostName = hostname;
    // The protocol is a set of bits, so asking for both families, or for none, equals neither
    // constant and falls through to AVAHI_PROTO_UNSPEC.
    AvahiProtocol family = protocol == kDNSServiceProtocol_IPv4   ? AVAHI_PROTO_INET
                           : protocol == kDNSServiceProtocol_IPv6 ? AVAHI_PROTO_INET6
                                                                  : AVAHI_PROTO_UNSPEC;
    std::string queried = withoutTrailingDot(hostname);
    return start(sdRef, std::move(request), [&](AddressRequest& r) -> DNSServiceErrorType {
        // The first protocol is the one to send the query over, left open; family selects the kind
        // of address wanted.
        r.hostResolver = avahi_host_name_resolver_new(
            r.connection->client(), toAvahi(interfaceIndex), AVAHI_PROTO_UNSPEC, queried.c_str(),
            family, static_cast<AvahiLookupFlags>(0), hostCallback, &r);
        return r.hostResolver ? kDNSServiceErr_NoError : mapError(r.connection->lastError());
    });
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags,
                                       uint32_t interfaceIndex, const char* name,
                                       const char* regtype, const char* domain, const char* host,
                                       uint16_t port, uint16_t txtLen, const void* txtRecord,
                                       DNSServiceRegisterReply callBack, void* context) {
    if (!regtype || !callBack) {
        return kDNSServiceErr_BadParam;
    }
    AvahiStringList* txt = nullptr;
    // No TXT data is allowed and leaves txt null; data that can't be parsed is refused before any
    // connection is opened.
    if (txtLen > 0 && txtRecord && avahi_string_list_parse(txtRecord, txtLen, &txt) < 0) {
        return kDNSServiceErr_BadParam;
    }
    // Frees the list on each return below. It has to outlive start(), because the lambda passes
    // txt to Avahi.
    std::unique_ptr<AvahiStringList, void (*)(AvahiStringList*)> txtGuard(txt,
                                                                          avahi_string_list_free);
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    auto request = newRequest<RegisterRequest>(error, callBack, context);
    if (!request) {
        return error;
    }
    dnssd::RegType parts = dnssd::splitRegType(regtype);
    std::string inDomain = withoutTrailingDot(domain ? domain : "");
    std::string onHost = withoutTrailingDot(host ? host : "");
    // Replies carry the type with its trailing dot, while Avahi is given parts.type.
    request->type = withTrailingDot(parts.type);
    return start(sdRef, std::move(request), [&](RegisterRequest& r) -> DNSServiceErrorType {
        AvahiClient* client = r.connection->client();
        // Without a name, the service takes the daemon's host name. That needs the client and its
        // lock, so the name is chosen in here and not with the other fields.
        r.name = name && *name ? name : avahi_client_get_host_name(client);
        r.entryGroup = avahi_entry_group_new(client, groupCallback, &r);
        if (!r.entryGroup) {
            return mapError(r.connection->lastError());
        }
        AvahiIfIndex interface = toAvahi(interfaceIndex);
        auto flags = static_cast<AvahiPublishFlags>(0);
        // The caller passes the port in network byte order and Avahi wants host order, the reverse
        // of the conversion in resolveCallback.
        int result = avahi_entry_group_add_service_strlst(
            r.entryGroup, interface, AVAHI_PROTO_UNSPEC, flags, r.name.c_str(), parts.type.c_str(),
            orNull(inDomain), orNull(onHost), ntohs(port), txt);
        // Returning no error keeps the request, with its uncommitted group, so the caller has a
        // reference on which to receive the conflict.
        if (result == AVAHI_ERR_COLLISION) {
            // Another registration of this daemon holds the name; report it as a reply.
            r.queue.push(r.errorReply(kDNSServiceErr_NameConflict));
            return kDNSServiceErr_NoError;
        }
        // Type "_http._tcp" with subtype "_a" is added as "_a._sub._http._tcp". The first failure
        // ends the loop, and its code stays in result for the return below.
        for (const std::string& subtype : parts.subtypes) {
            if (result < 0) {
                break;
            }
            std::string full = subtype + "._sub." + parts.type;
            result = avahi_entry_group_add_service_subtype(
                r.entryGroup, interface, AVAHI_PROTO_UNSPEC, flags, r.name.c_str(),
                parts.type.c_str(), orNull(inDomain), full.c_str());
        }
        if (result >= 0) {
            // Nothing is announced before the commit, so a failure above leaves no half-published
            // service. The outcome arrives later through groupCallback.
            result = avahi_entry_group_commit(r.entryGroup);
        }
        // These calls return the Avahi error themselves, so it is mapped directly, unlike the
        // constructors, which return null and need lastError().
        return result < 0 ? mapError(result) : kDNSServiceErr_NoError;
    });
}

} // extern "C"
