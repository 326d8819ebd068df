#pragma once
// The machinery under the typed calls of the server contract: one HTTPS proxy,
// the WS-Security header renewed before every call, the certificate check and
// the result scopes.
//
// Where results live. A call whose result is a class or an array keeps it in
// the innermost open ResultScope of the session; the scope's end releases it
// with everything the call received. Such a call made without an open scope
// fails (SoapError, kind Usage) before anything is sent. Texts, numbers,
// Booleans, guids and bytes come back as copies and need no scope; what their
// calls received is released at the next call. So a long session holds the
// header, the transport state and what its open scopes hold, nothing more.
//
// One thread at a time. Errors: kv::soap::SoapError with its kind (transport,
// certificate, time-out, HTTP, protocol, conversion, missing result, usage) or
// kv::soap::ERemotableException for a SOAP fault; no text holds the password.
#include "HttpRio.h"
#include "Remotable.h"
#include "SoapErrors.h"
#include "SoapSecurity.h"

#include "HttpsClient.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kv::soapclient {

using kv::soap::TArray;
using kv::soap::TXSString;
using kv::soap::DateTimeValue;

struct ServerLogin {
    std::string Server;        // address the operator typed (host, IP, host:port)
    std::string Login;
    std::string Password;      // sent as the server expects it, only over a checked connection
    std::string PinStorePath;  // kv::https::DefaultPinStorePath(program name)
    std::chrono::milliseconds ConnectTimeout{5000};
    std::chrono::milliseconds ReceiveTimeout{20000};
    std::string ExtraCaFile;   // further trust anchors (optional)
    // Asked about every 50 ms while a call waits for the server; false
    // abandons the call (SoapError, kind Cancelled). Not set: none is asked.
    std::function<bool()> KeepGoing;
};

// One argument of a typed call: a value slot, or for an array the items that
// the call lays out. It only points at the caller's values, which outlive the
// call. Each slot carries its form, against which the request writer checks
// it before anything is sent (a date-time out of range: SoapError(Conversion)).
struct CallArg {
    enum class Items : uint8_t { None, Texts, Int32, Word, Objects, DateTimes };
    kv::soap::Slot slot;
    const void* items = nullptr;
    uint32_t count = 0;
    Items form = Items::None;
};

namespace arg {

inline CallArg Text(std::string_view t) {
    CallArg a;
    a.slot.u.text = t.data();
    a.slot.n = static_cast<uint32_t>(t.size());
    a.slot.specified = 1;
    a.slot.SetForm(kv::soap::SlotForm::Text);
    return a;
}
inline CallArg Nil() {
    CallArg a;
    a.slot.specified = 1;
    a.slot.null = 1;
    a.slot.SetForm(kv::soap::SlotForm::Nil);
    return a;
}
inline CallArg String(const TXSString& s) { return s.HasValue() ? Text(s.Text()) : Nil(); }
inline CallArg Integer(int64_t v) {
    CallArg a;
    a.slot.u.i = v;
    a.slot.specified = 1;
    a.slot.SetForm(kv::soap::SlotForm::Integer);
    return a;
}
inline CallArg Boolean(bool v) {
    CallArg a = Integer(v ? 1 : 0);
    a.slot.SetForm(kv::soap::SlotForm::Boolean);
    return a;
}
inline CallArg Double(double v) {
    CallArg a;
    a.slot.u.d = v;
    a.slot.specified = 1;
    a.slot.SetForm(kv::soap::SlotForm::Double);
    return a;
}
// TXSBoolean, TXSInteger, TXSLong: no value travels as nil, a value as what it is.
template <class T>
CallArg Optional(const std::optional<T>& v) {
    if (!v) return Nil();
    if constexpr (std::is_same_v<T, bool>) return Boolean(*v);
    else return Integer(static_cast<int64_t>(*v));
}
inline CallArg Time(const DateTimeValue& v) {
    CallArg a;
    a.slot.u.i = v.wallMs;
    a.slot.n = v.hasZone ? 1 : 0;
    a.slot.aux = v.offsetMinutes;
    a.slot.specified = 1;
    a.slot.SetForm(kv::soap::SlotForm::DateTime);
    return a;
}
inline CallArg Time(const std::optional<DateTimeValue>& v) { return v ? Time(*v) : Nil(); }
// No bytes travel as nil.
inline CallArg Bytes(std::string_view b) { return b.empty() ? Nil() : Text(b); }
template <class E>
CallArg Enum(E e) { return Integer(static_cast<int64_t>(e)); }
// Objects of the contract's classes: T derives from TRemotable alone and adds
// no data, so its objects are TRemotable objects (the generated rows hold every
// class used here to that). T need not be complete here.
template <class T>
CallArg Object(const T* o) {
    if (!o) return Nil();
    CallArg a;
    a.slot.u.obj = static_cast<kv::soap::TRemotable*>(const_cast<void*>(static_cast<const void*>(o))); // written, never changed
    a.slot.specified = 1;
    a.slot.SetForm(kv::soap::SlotForm::Object);
    return a;
}
inline CallArg List(const void* items, std::size_t n, CallArg::Items form) {
    CallArg a;
    a.slot.specified = 1;
    a.slot.SetForm(kv::soap::SlotForm::Items);
    a.items = items;
    a.count = static_cast<uint32_t>(n);
    a.form = form;
    return a;
}
inline CallArg Texts(std::span<const std::string_view> v) { return List(v.data(), v.size(), CallArg::Items::Texts); }
inline CallArg Ints(std::span<const int32_t> v) { return List(v.data(), v.size(), CallArg::Items::Int32); }
inline CallArg Words(std::span<const uint16_t> v) { return List(v.data(), v.size(), CallArg::Items::Word); }
inline CallArg Times(std::span<const DateTimeValue> v) { return List(v.data(), v.size(), CallArg::Items::DateTimes); }
template <class E>
CallArg Enums(std::span<const E> v) {
    static_assert(sizeof(E) == sizeof(int32_t), "enumerations travel as int values");
    return List(v.data(), v.size(), CallArg::Items::Int32);
}
template <class T>
CallArg Objects(std::span<const T* const> v) { return List(v.data(), v.size(), CallArg::Items::Objects); }

} // namespace arg

// The request writer's slots of a call's arguments: one per argument, and the
// items of every array laid out in one block that the array slots point into.
// It points at the caller's values like the arguments, and into its own block,
// so it is neither copied nor moved.
class CallSlots {
public:
    explicit CallSlots(std::span<const CallArg> args);
    CallSlots(const CallSlots&) = delete;
    CallSlots& operator=(const CallSlots&) = delete;

    std::span<const kv::soap::Slot> values() const { return slots_; }

private:
    std::vector<kv::soap::Slot> items_;
    std::vector<kv::soap::Slot> slots_;
};

// Reading a call's result slot (a received body without the result element
// reads as the empty value of the type).
namespace result {

inline std::string Text(const kv::soap::Slot& s) { return std::string(s.null ? std::string_view() : s.Text()); }
inline std::optional<std::string> OptText(const kv::soap::Slot& s) {
    if (!s.specified || s.null) return std::nullopt;
    return std::string(s.Text());
}
inline bool Boolean(const kv::soap::Slot& s) { return s.u.i != 0; }
inline int64_t Integer(const kv::soap::Slot& s) { return s.u.i; }
inline double Double(const kv::soap::Slot& s) { return s.u.d; }
template <class T>
const T* Object(const kv::soap::Slot& s) {
    return s.specified && !s.null ? static_cast<const T*>(static_cast<const void*>(s.u.obj)) : nullptr;
}
template <class T>
TArray<T> Array(const kv::soap::Slot& s) { return TArray<T>(s); }

} // namespace result

class SessionCore;

// What the calls of a session return lives in its innermost open scope and is
// released when that scope ends. Scopes nest, end in reverse order and end
// before their session.
class ResultScope {
public:
    explicit ResultScope(SessionCore& session);
    ~ResultScope();
    ResultScope(const ResultScope&) = delete;
    ResultScope& operator=(const ResultScope&) = delete;

    kv::soap::Arena& arena() { return arena_; }
    // A new, empty request object of class T in this scope (set its members,
    // pass it to a call while the scope is open).
    template <class T>
    T* New() { return static_cast<T*>(NewObject(T::kClassName)); }
    kv::soap::TRemotable* NewObject(std::string_view className);
    std::size_t bytesHeld() const { return arena_.bytesAllocated(); }

private:
    SessionCore& session_;
    kv::soap::Arena arena_;
};

class SessionCore {
public:
    explicit SessionCore(const ServerLogin& login);
    ~SessionCore();
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;

    // One call of the operation at `position` of the interface registered
    // `iface`-th: the header renewed and handed to the proxy, the arguments
    // laid out, the answer read. `keep`: the result stays in the innermost
    // scope; otherwise it is read at once and released at the next call.
    kv::soap::Slot Call(int iface, int position, std::span<const CallArg> args, bool keep);

    // Certificate decision of the last connection, for the caller's log.
    kv::https::PeerTrust PeerTrust() const { return rio_.LastPeerTrust(); }
    const std::string& Peer() const { return rio_.LastPeer(); }
    const std::string& PeerKeySha256() const { return rio_.LastPeerKey(); }

    kv::soap::THTTPRIO& HTTPRIO() { return rio_; }
    const Security& Header() const { return *header_; }
    // Clock of the header times (tests); defaults to the system clock.
    void SetClock(std::function<int64_t()> nowUtcMs) { clock_ = std::move(nowUtcMs); }
    // Bytes the session itself holds outside its scopes: the header, the
    // transport state and the last uncopied answer.
    std::size_t bytesHeld() const;
    int openScopes() const { return static_cast<int>(scopes_.size()); }

private:
    friend class ResultScope;
    std::string_view Password() const; // the header's copy
    kv::soap::THTTPRIO rio_;
    Security* header_ = nullptr;
    std::function<int64_t()> clock_;
    std::unique_ptr<kv::soap::Arena> scratch_; // answer of the last call read at once
    std::vector<ResultScope*> scopes_;
};

} // namespace kv::soapclient
