/*
 * Each Invoke sends one SOAP operation. It writes the envelope from the registered types and the
 * pending headers, POSTs it over kv::https with the transport settings, records the peer's trust
 * details and reads the answer into an arena. Transport failures become SoapError kinds, and the
 * Arg helpers build argument slots.
 */
#include "HttpRio.h"

#include "SoapErrors.h"

namespace kv::soap {

// The registries are held by reference and must outlive the proxy. The arena belongs to the proxy.
THTTPRIO::THTTPRIO(const TypeRegistry& types, const InvocationRegistry& ops)
    : types_(types), ops_(ops), arena_(std::make_unique<Arena>()) {}

namespace {

// Keeps the transport's text and picks the kind. A changed pinned key is kept apart from other
// certificate failures, an oversized answer counts as a protocol error, and any error not listed
// is a transport error.
SoapError TransportError(const kv::https::HttpsResponse& r) {
    using kv::https::HttpsError;
    switch (r.error) {
    case HttpsError::PinMismatch:
        return SoapError(SoapErrorKind::CertificateChanged, r.errorText);
    case HttpsError::Untrusted:
    case HttpsError::PinStore:
        return SoapError(SoapErrorKind::Certificate, r.errorText);
    case HttpsError::Timeout:
        return SoapError(SoapErrorKind::Timeout, r.errorText);
    case HttpsError::TooLarge:
        return SoapError(SoapErrorKind::Protocol, r.errorText);
    case HttpsError::InvalidRequest:
        return SoapError(SoapErrorKind::Usage, r.errorText);
    case HttpsError::Cancelled:
        return SoapError(SoapErrorKind::Cancelled, r.errorText);
    default:
        return SoapError(SoapErrorKind::Transport, r.errorText);
    }
}

} // namespace

Slot THTTPRIO::Invoke(const OperationInfo& op, std::span<const Slot> args, Arena& into) {
    std::string envelope;
    try {
        // The header list is emptied on both paths. When writing throws, the catch clears it
        // before rethrowing, so headers handed over for a failed call do not go out with the next
        // one.
        envelope = WriteRequest(types_, op, args, headers_.Pending());
    } catch (...) {
        headers_.Clear();
        throw;
    }
    headers_.Clear();
    // The SOAPAction comes from the interface's position rules and is sent in quotes.
    std::string action = op.iface->SoapAction(op);
    if (OnBeforeSend) OnBeforeSend(action, envelope);

    kv::https::HttpsRequest req;
    req.method = "POST";
    req.url = URL;
    req.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"" + action + "\""}};
    req.body = std::move(envelope);
    req.timeouts.connect = HTTPWebNode.ConnectTimeout;
    req.timeouts.receive = HTTPWebNode.ReceiveTimeout;
    req.pinStorePath = HTTPWebNode.PinStorePath;
    req.extraCaFile = HTTPWebNode.ExtraCaFile;
    req.maxResponseBytes = HTTPWebNode.MaxResponseBytes;
    req.keepGoing = HTTPWebNode.KeepGoing;
    kv::https::HttpsResponse res = kv::https::HttpsClient::Perform(req);
    // The request (with the password) is not kept beyond the transfer.
    std::fill(req.body.begin(), req.body.end(), '\0');
    // Trust details are stored before the error check, so LastPeerTrust also describes a
    // connection that failed.
    lastTrust_ = res.trust;
    lastPeer_ = res.peer;
    lastKey_ = res.spkiSha256;
    if (!res.ok()) throw TransportError(res);

    std::string contentType = res.Header("Content-Type");
    std::size_t size = 0;
    // Adopt takes over the body and gives back its place in the arena, with its length in size.
    // ReadResponse then reads from there into the same arena.
    char* body = into.Adopt(std::move(res.body), size);
    return ReadResponse(types_, op, into, body, size, res.status, contentType, HTTPWebNode.Limits,
                        HTTPWebNode.MaskSecrets);
}

// The slot points at the text as held by the arena, not at the caller's text, and n holds its
// length.
Slot TextArg(Arena& arena, std::string_view text) {
    Slot s;
    std::string_view t = arena.Copy(text);
    s.u.text = t.data();
    s.n = static_cast<uint32_t>(t.size());
    s.specified = 1;
    s.SetForm(SlotForm::Text);
    return s;
}

Slot NoObjectArg() {
    Slot s;
    s.specified = 1;
    s.null = 1;
    s.SetForm(SlotForm::Nil);
    return s;
}

Slot IntegerArg(int64_t v) {
    Slot s;
    s.u.i = v;
    s.specified = 1;
    s.SetForm(SlotForm::Integer);
    return s;
}

Slot BooleanArg(bool v) {
    // Uses the integer layout with 1 or 0 and changes only the form to Boolean.
    Slot s = IntegerArg(v ? 1 : 0);
    s.SetForm(SlotForm::Boolean);
    return s;
}

} // namespace kv::soap
