#pragma once

// The DNS-SD calls the discovery library makes. Linux has no system interface of this shape,
// so the project provides it: libdnssd.a talks to avahi-daemon, and the tests link a simulated
// backend with the same symbols instead.
//
// Every request owns one socket that is readable exactly while replies are queued for it.
// DNSServiceProcessResult hands one queued reply to the request's reply function on the calling
// thread; no reply function ever runs inside the call that made the request.

#include <stdint.h>

struct sockaddr;

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DNSServiceRequest* DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef int32_t DNSServiceErrorType;
typedef uint32_t DNSServiceProtocol;

enum {
    kDNSServiceFlagsMoreComing = 0x1,
    kDNSServiceFlagsAdd = 0x2,
    kDNSServiceFlagsNoAutoRename = 0x8,
    kDNSServiceFlagsForce = 0x800,
    kDNSServiceFlagsReturnIntermediates = 0x1000,
    kDNSServiceFlagsWakeOnResolve = 0x40000
};

enum { kDNSServiceInterfaceIndexAny = 0 };

enum { kDNSServiceProtocol_IPv4 = 0x01, kDNSServiceProtocol_IPv6 = 0x02 };

enum { kDNSServiceType_A = 1, kDNSServiceClass_IN = 1 };

enum {
    kDNSServiceErr_NoError = 0,
    kDNSServiceErr_Unknown = -65537,
    kDNSServiceErr_NoSuchName = -65538,
    kDNSServiceErr_NoMemory = -65539,
    kDNSServiceErr_BadParam = -65540,
    kDNSServiceErr_BadReference = -65541,
    kDNSServiceErr_BadState = -65542,
    kDNSServiceErr_BadFlags = -65543,
    kDNSServiceErr_Unsupported = -65544,
    kDNSServiceErr_NameConflict = -65548,
    kDNSServiceErr_ServiceNotRunning = -65563,
    kDNSServiceErr_Timeout = -65568
};

typedef void (*DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                      const char* serviceName, const char* regtype,
                                      const char* replyDomain, void* context);

// fullname is escaped: '.' and '\' inside the instance label as "\." and "\\", other bytes
// that are not printable ASCII as "\DDD" (decimal). port is in network byte order.
typedef void (*DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                       const char* fullname, const char* hosttarget, uint16_t port,
                                       uint16_t txtLen, const unsigned char* txtRecord,
                                       void* context);

typedef void (*DNSServiceQueryRecordReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                           const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                           uint16_t rdlen, const void* rdata, uint32_t ttl,
                                           void* context);

typedef void (*DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                           const char* hostname, const struct sockaddr* address,
                                           uint32_t ttl, void* context);

typedef void (*DNSServiceRegisterReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                        DNSServiceErrorType errorCode, const char* name,
                                        const char* regtype, const char* domain, void* context);

int DNSServiceRefSockFD(DNSServiceRef sdRef);

// Runs the reply function of one queued reply; returns at once when none is queued. A request
// whose daemon went away returns kDNSServiceErr_ServiceNotRunning once its error reply is gone.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);

// Safe from inside the request's own reply function.
void DNSServiceRefDeallocate(DNSServiceRef sdRef);

// regtype may name one subtype behind a comma: "_http._tcp,_ravenna".
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callBack,
                                     void* context);

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context);

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char* fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void* context);

DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags flags, uint32_t interfaceIndex,
                                              const char* fullname, uint16_t rrtype,
                                              uint16_t rrclass, uint16_t rdlen, const void* rdata);

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context);

// regtype may name subtypes behind commas: "_http._tcp,_a,_b". port is in network byte order.
DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char* name,
                                       const char* regtype, const char* domain, const char* host,
                                       uint16_t port, uint16_t txtLen, const void* txtRecord,
                                       DNSServiceRegisterReply callBack, void* context);

#ifdef __cplusplus
}
#endif
