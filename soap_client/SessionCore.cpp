/*
 * Runs the typed calls of the server contract. The constructor builds one proxy over the
 * contract's registries, copies the login's transport settings into it and makes the WS-Security
 * header in the proxy's own arena. Each Call resolves the operation, checks the open scope and the
 * argument count, lays the arguments out through CallSlots and picks an arena for the answer. It
 * then renews the header times and invokes. Each ResultScope adds itself to the session's list
 * when made and drops itself when it ends, so the list's back is the innermost scope. Faults whose
 * texts hold the password are thrown again with those texts masked.
 */
#include "SessionCore.h"

#include "ServiceContract.h"
#include "ServerTexts.h"

#include <algorithm>
#include <cstring>

namespace kv::soapclient {

using namespace kv::soap;

// The newest scope sits at the back, where Call looks for the arena of a kept result.
ResultScope::ResultScope(SessionCore& session) : session_(session) { session_.scopes_.push_back(this); }

ResultScope::~ResultScope() {
    auto& s = session_.scopes_;
    // Erase-remove drops this scope wherever it sits, so no pointer to it is left behind.
    s.erase(std::remove(s.begin(), s.end(), this), s.end());
}

TRemotable* ResultScope::NewObject(std::string_view className) {
    // The class name is looked up in the proxy's registry; the object lives in this scope's arena
    // and is released with it.
    return arena_.NewObject(session_.rio_.types().Get(className));
}

SessionCore::SessionCore(const ServerLogin& login)
    : rio_(ServiceContract().types, ServiceContract().operations), scratch_(std::make_unique<Arena>()) {
    rio_.HTTPWebNode.ConnectTimeout = login.ConnectTimeout;
    rio_.HTTPWebNode.ReceiveTimeout = login.ReceiveTimeout;
    rio_.HTTPWebNode.PinStorePath = login.PinStorePath;
    rio_.HTTPWebNode.ExtraCaFile = login.ExtraCaFile;
    rio_.HTTPWebNode.KeepGoing = login.KeepGoing;
    // Error texts made of an answer show no form of the password, even where
    // the answer's markup breaks it up.
    rio_.HTTPWebNode.MaskSecrets = [this](std::string_view text) { return MaskPassword(text, Password()); };
    // Milliseconds of UTC since the epoch; SetClock replaces it, and the header times come from
    // it.
    clock_ = [] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    // The header is made once, in the proxy's own arena, and renewed in place.
    header_ = NewSecurityHeader(rio_.arena(), login.Login, login.Password, clock_());
    CreateNetworkServiceProxy(false, ServiceAddress(login.Server), rio_);
}

SessionCore::~SessionCore() {
    // The password's copy in the arena is wiped before the arena is released.
    if (header_) {
        if (const TRemotable* token = header_->ObjectAt(Security::kUsernameToken)) {
            const Slot& s = token->SlotAt(UsernameToken::kPassword);
            // The slot's text is const, but the bytes it points at are overwritten with zeros over
            // its full length n.
            if (s.u.text && s.n) std::memset(const_cast<char*>(s.u.text), 0, s.n);
        }
    }
}

std::size_t SessionCore::bytesHeld() const {
    // The proxy's arena (header and transport state) plus the scratch arena of the last answer
    // that was read at once.
    return const_cast<THTTPRIO&>(rio_).arena().bytesAllocated() + scratch_->bytesAllocated();
}

namespace {

// Looks up the operation directly by index first and falls back to a linear scan. Position 3 reads
// index 2 when that item holds position 3. A position below 1 skips the direct index, since
// position - 1 would wrap around. A missing interface or position throws Usage.
const OperationInfo& OperationAt(const InvocationRegistry& reg, int iface, int position) {
    const auto& all = reg.Interfaces();
    if (iface < 0 || iface >= static_cast<int>(all.size()))
        throw SoapError(SoapErrorKind::Usage, "no service interface " + std::to_string(iface));
    const InterfaceInfo& i = *all[static_cast<std::size_t>(iface)];
    // Operations are held in position order; with every position present the
    // index is the position less one.
    auto idx = static_cast<std::size_t>(position - 1);
    if (position >= 1 && idx < i.operations.size() && i.operations[idx]->position == position)
        return *i.operations[idx];
    for (const auto& op : i.operations)
        if (op->position == position) return *op;
    throw SoapError(SoapErrorKind::Usage, i.name + " has no operation at position " + std::to_string(position));
}

} // namespace

std::string_view SessionCore::Password() const {
    const TRemotable* token = header_ ? header_->ObjectAt(Security::kUsernameToken) : nullptr;
    // Gives an empty view when there is no header or no token; the session keeps no other copy of
    // the password.
    return token ? token->SlotAt(UsernameToken::kPassword).Text() : std::string_view();
}

CallSlots::CallSlots(std::span<const CallArg> args) {
    std::size_t itemCount = 0;
    // The total item count is summed first so items_ is sized once and the pointers into it stay
    // valid. Texts(2), Integer and Ints(3) give 5 items: the first array uses items 0..1, the
    // second 2..4.
    for (const CallArg& a : args) itemCount += a.count;
    items_.resize(itemCount);
    slots_.resize(args.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const CallArg& a = args[k];
        slots_[k] = a.slot;
        // A non-array argument keeps its own slot and takes no items, so `at` does not move.
        if (a.form == CallArg::Items::None) continue;
        Slot* out = items_.data() + at;
        for (uint32_t j = 0; j < a.count; ++j) {
            Slot& s = out[j];
            s.specified = 1;
            switch (a.form) {
            case CallArg::Items::Texts: {
                std::string_view t = static_cast<const std::string_view*>(a.items)[j];
                s.u.text = t.data();
                s.n = static_cast<uint32_t>(t.size());
                s.SetForm(SlotForm::Text);
                break;
            }
            case CallArg::Items::Int32:
                s.u.i = static_cast<const int32_t*>(a.items)[j];
                s.SetForm(SlotForm::Integer);
                break;
            case CallArg::Items::Word:
                // A 16-bit word is widened into the same integer field as an Int32.
                s.u.i = static_cast<const uint16_t*>(a.items)[j];
                s.SetForm(SlotForm::Integer);
                break;
            case CallArg::Items::Objects: {
                const TRemotable* o = static_cast<const TRemotable* const*>(a.items)[j];
                s.u.obj = const_cast<TRemotable*>(o); // written, never changed
                // A null object goes out as Nil rather than as an empty object.
                s.null = o ? 0 : 1;
                s.SetForm(o ? SlotForm::Object : SlotForm::Nil);
                break;
            }
            case CallArg::Items::DateTimes: {
                const DateTimeValue& v = static_cast<const DateTimeValue*>(a.items)[j];
                s.u.i = v.wallMs;
                // n marks whether the time has a zone and aux holds the offset, as arg::Time lays
                // them out.
                s.n = v.hasZone ? 1 : 0;
                s.aux = v.offsetMinutes;
                s.SetForm(SlotForm::DateTime);
                break;
            }
            case CallArg::Items::None:
                break;
            }
        }
        // An empty array gets a null items pointer with a count of 0.
        slots_[k].u.items = a.count ? out : nullptr;
        slots_[k].n = a.count;
        at += a.count;
    }
}

Slot SessionCore::Call(int iface, int position, std::span<const CallArg> args, bool keep) {
    const OperationInfo& op = OperationAt(rio_.operations(), iface, position);
    // Both checks throw before anything is sent.
    if (keep && scopes_.empty())
        throw SoapError(SoapErrorKind::Usage, op.name + " returns data that lives in a ResultScope; open one first");
    if (args.size() != op.params.size())
        throw SoapError(SoapErrorKind::Usage, op.name + " takes " + std::to_string(op.params.size()) +
                                                  " parameters, given " + std::to_string(args.size()));
    // `laid` stays alive until Invoke returns, because the slots point into it.
    const CallSlots laid(args); // array items in one block for the request writer
    const std::span<const Slot> slots = laid.values();
    Arena* into = nullptr;
    if (keep) {
        into = &scopes_.back()->arena();
    } else {
        // Replacing scratch_ releases the previous unkept answer, so slots read from it are no
        // longer valid.
        scratch_ = std::make_unique<Arena>(); // the previous call's answer goes
        into = scratch_.get();
    }
    // Renewed on every call, so Expires is always 65 minutes after this call's clock reading.
    RenewSecurityTimes(*header_, clock_());
    rio_.SOAPHeaders().Send(header_);
    try {
        return rio_.Invoke(op, slots, *into);
    } catch (const ERemotableException& e) {
        // A server may repeat the request in its fault; no text keeps the password.
        // Each text is read once; one that holds no form of it stays as it came.
        const std::string_view pw = Password();
        auto text = WithoutPasswordIfFound(e.what(), pw), code = WithoutPasswordIfFound(e.FaultCode(), pw),
             actor = WithoutPasswordIfFound(e.FaultActor(), pw);
        // When no text holds the password, the original exception is thrown again unchanged.
        if (!text && !code && !actor) throw;
        ERemotableException clean(text ? *text : std::string(e.what()), code ? std::move(*code) : e.FaultCode(),
                                  actor ? std::move(*actor) : e.FaultActor(), e.httpStatus());
        // The detail and its owner are carried over as they came.
        clean.SetDetail(e.DetailOwner(), e.Detail());
        throw clean;
    } catch (const SoapError& e) {
        auto text = WithoutPasswordIfFound(e.what(), Password());
        if (!text) throw;
        // The error's kind and HTTP status are kept; only the text is replaced.
        throw SoapError(e.kind(), *text, e.httpStatus());
    }
}

} // namespace kv::soapclient
