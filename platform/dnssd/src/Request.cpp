/*
 * Replies wait as callables in a locked queue, and DNSServiceProcessResult runs at most one per
 * call, on its caller's thread. A push adds one to an eventfd and a pop takes one off, so the
 * descriptor is readable while replies wait. Closing the queue adds a last reply and drops later
 * pushes; once the queue is drained, processing answers ServiceNotRunning.
 */
#include "dnssd/Request.h"

#include <cstdio>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dnssd {

// EFD_SEMAPHORE makes a read take one off the count instead of all of it: after three pushes, one
// pop leaves the descriptor readable for the other two.
ReplyQueue::ReplyQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

ReplyQueue::~ReplyQueue() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The caller must hold mutex_, so that the queue and the count change together.
void ReplyQueue::pushLocked(Reply reply) {
    replies_.push_back(std::move(reply));
    uint64_t one = 1;
    ssize_t n = write(fd_, &one, sizeof one);
    (void)n;
}

void ReplyQueue::push(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
        pushLocked(std::move(reply));
    }
}

void ReplyQueue::close(Reply last) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
        pushLocked(std::move(last));
        closed_ = true;
    }
}

bool ReplyQueue::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool ReplyQueue::pop(Reply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (replies_.empty()) {
        return false;
    }
    reply = std::move(replies_.front());
    replies_.pop_front();
    uint64_t count;
    ssize_t n = read(fd_, &count, sizeof count);
    (void)n;
    return true;
}

size_t ReplyQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
}

RegType splitRegType(const char* regtype) {
    RegType result;
    std::string text = regtype ? regtype : "";
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t comma = text.find(',', start);
        // The first part is the type, the others subtypes, and empty ones are dropped:
        // "_http._tcp.,_a,,_b" gives "_http._tcp" with "_a" and "_b".
        std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (first) {
            result.type = withoutTrailingDot(part);
            first = false;
        } else if (!part.empty()) {
            result.subtypes.push_back(part);
        }
        if (comma == std::string::npos) {
            return result;
        }
        start = comma + 1;
    }
}

std::string escapeLabel(const std::string& label) {
    std::string out;
    for (unsigned char c : label) {
        if (c == '.' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c <= ' ' || c == 0x7f) {
            // Four characters and the terminator: a space becomes \032, in decimal. Bytes from
            // 0x80 up, as in UTF-8, pass unchanged.
            char code[5];
            snprintf(code, sizeof code, "\\%03u", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string withTrailingDot(const std::string& name) {
    if (name.empty() || name.back() == '.') {
        return name;
    }
    return name + ".";
}

std::string withoutTrailingDot(const std::string& name) {
    if (!name.empty() && name.back() == '.') {
        return name.substr(0, name.size() - 1);
    }
    return name;
}

} // namespace dnssd

extern "C" {

int DNSServiceRefSockFD(DNSServiceRef sdRef) {
    return sdRef ? sdRef->socket() : -1;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
    if (!sdRef) {
        return kDNSServiceErr_BadParam;
    }
    DNSServiceErrorType refused = sdRef->beforeProcess();
    if (refused != kDNSServiceErr_NoError) {
        return refused;
    }
    dnssd::Reply reply;
    if (!sdRef->queue.pop(reply)) {
        return sdRef->queue.closed() ? kDNSServiceErr_ServiceNotRunning : kDNSServiceErr_NoError;
    }
    // The reply may deallocate the very reference it is handed; the flag postpones the delete
    // until the reply has returned.
    sdRef->processing = true;
    reply(sdRef);
    sdRef->processing = false;
    if (sdRef->released) {
        delete sdRef;
    }
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
    if (!sdRef || sdRef->released) {
        return;
    }
    sdRef->release();
    if (sdRef->processing) {
        sdRef->released = true;
    } else {
        delete sdRef;
    }
}

} // extern "C"
