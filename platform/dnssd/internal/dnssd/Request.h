#pragma once

// What every backend's requests share: the queue of pending replies behind the request's
// socket, and the rules of processing and releasing. Backends derive from DNSServiceRequest.

#include "dnssd/dnssd.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dnssd {

// A queued reply; it calls the request's reply function with values it owns.
using Reply = std::function<void(DNSServiceRef)>;

// An eventfd counts the queued replies, so the socket is readable exactly while one is queued.
class ReplyQueue {
public:
    ReplyQueue();
    ~ReplyQueue();
    ReplyQueue(const ReplyQueue&) = delete;
    ReplyQueue& operator=(const ReplyQueue&) = delete;

    int fd() const { return fd_; }
    // Ignored once the queue is closed.
    void push(Reply reply);
    // Queues a last reply and refuses every later one.
    void close(Reply last);
    bool closed() const;
    bool pop(Reply& reply);
    size_t size() const;

private:
    void pushLocked(Reply reply);

    mutable std::mutex mutex_;
    std::deque<Reply> replies_;
    bool closed_ = false;
    int fd_;
};

// Splits "_http._tcp,_a,_b" into the type and its subtypes.
struct RegType {
    std::string type;
    std::vector<std::string> subtypes;
};
RegType splitRegType(const char* regtype);

// The instance label as it stands in a full name: "\." and "\\" for a dot and a backslash,
// "\DDD" for a byte outside printable ASCII and for the space.
std::string escapeLabel(const std::string& label);

// "name" -> "name."; an empty name stays empty.
std::string withTrailingDot(const std::string& name);
std::string withoutTrailingDot(const std::string& name);

} // namespace dnssd

struct DNSServiceRequest {
    virtual ~DNSServiceRequest() = default;
    // Stops the backend from queuing further replies; called once, before deletion.
    virtual void release() = 0;
    virtual int socket() const { return queue.fd(); }
    // A result other than kDNSServiceErr_NoError ends DNSServiceProcessResult before it pops.
    virtual DNSServiceErrorType beforeProcess() { return kDNSServiceErr_NoError; }

    dnssd::ReplyQueue queue;
    // Set while the request's reply function runs, so a release from inside it is deferred.
    bool processing = false;
    bool released = false;
};
