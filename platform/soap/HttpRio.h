#pragma once
// THTTPRIO: the SOAP proxy of one server fetch. It holds the service address,
// the HTTP transport settings, the outgoing header list and the arena that
// owns everything the fetch sends and receives; destroying it releases all of
// that. One thread at a time.
#include "Invocation.h"
#include "Remotable.h"
#include "SoapCodec.h"
#include "TypeRegistry.h"

#include "HttpsClient.h"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kv::soap {

struct HttpTransportSettings {
    std::chrono::milliseconds ConnectTimeout{5000};
    std::chrono::milliseconds ReceiveTimeout{20000}; // no-progress limit
    std::string PinStorePath;   // per-user store of pinned server keys
    std::string ExtraCaFile;    // further trust anchors (optional)
    std::size_t MaxResponseBytes = 128u * 1024u * 1024u;
    ReadLimits Limits;
    // Asked about every 50 ms during each call (see kv::https::HttpsRequest::
    // keepGoing); false abandons the call with SoapErrorKind::Cancelled.
    std::function<bool()> KeepGoing;
    // Masks the secrets that the calls send (the password) in the texts of
    // errors made of an answer (see SecretMask); none when unset.
    SecretMask MaskSecrets;
};

// The outgoing header list: handed over before a call, sent with it, emptied after it.
class TSOAPHeaders {
public:
    void Send(const TRemotable* header) { out_.push_back(header); }
    std::span<const TRemotable* const> Pending() const { return out_; }
    void Clear() { out_.clear(); }

private:
    std::vector<const TRemotable*> out_;
};

class THTTPRIO {
public:
    THTTPRIO(const TypeRegistry& types, const InvocationRegistry& ops);
    THTTPRIO(const THTTPRIO&) = delete;
    THTTPRIO& operator=(const THTTPRIO&) = delete;

    std::string URL;
    HttpTransportSettings HTTPWebNode;

    TSOAPHeaders& SOAPHeaders() { return headers_; }
    Arena& arena() { return *arena_; }
    const TypeRegistry& types() const { return types_; }
    const InvocationRegistry& operations() const { return ops_; }

    // One call: checks the arguments against the parameters, writes the request
    // with the pending headers, POSTs it, reads the answer into the arena. The
    // header list is emptied whatever happens.
    // Throws SoapError / ERemotableException.
    Slot Invoke(const OperationInfo& op, std::span<const Slot> args) { return Invoke(op, args, *arena_); }
    // The same, with the answer kept in `into` (an arena that the caller ends).
    Slot Invoke(const OperationInfo& op, std::span<const Slot> args, Arena& into);
    Slot Invoke(std::string_view iface, std::string_view op, std::span<const Slot> args) {
        return Invoke(ops_.Get(iface, op), args);
    }

    // Trust decision of the last connection (for the caller's log).
    kv::https::PeerTrust LastPeerTrust() const { return lastTrust_; }
    const std::string& LastPeer() const { return lastPeer_; }
    const std::string& LastPeerKey() const { return lastKey_; }

    // Sees each request envelope before it is sent (tests, diagnostics). The
    // envelope holds the password: never log it.
    std::function<void(const std::string& soapAction, const std::string& envelope)> OnBeforeSend;

private:
    const TypeRegistry& types_;
    const InvocationRegistry& ops_;
    std::unique_ptr<Arena> arena_;
    TSOAPHeaders headers_;
    kv::https::PeerTrust lastTrust_ = kv::https::PeerTrust::None;
    std::string lastPeer_, lastKey_;
};

// Slot helpers for call arguments. Each argument is checked against its
// parameter's type before the request is written (CheckValue): one that does
// not suit it fails the call with SoapError(Usage) naming the operation and
// the parameter, and nothing is sent.
Slot TextArg(Arena& arena, std::string_view text);     // guid, string types, TXSString with value
Slot NoObjectArg();                                     // TXSString/class without object: nil
Slot IntegerArg(int64_t v);                             // numbers, enumeration values
Slot BooleanArg(bool v);

} // namespace kv::soap
