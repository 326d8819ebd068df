#include "Remotable.h"

#include "SoapErrors.h"

#include <cstring>
#include <type_traits>
#include <new>

namespace kv::soap {

Arena::Arena() : store_(16 * 1024) {}
Arena::~Arena() = default;

void* Arena::Allocate(std::size_t bytes, std::size_t align) {
    allocated_ += bytes;
    return store_.allocate(bytes ? bytes : 1, align);
}

Slot* Arena::NewSlots(std::size_t n) {
    if (n == 0) return nullptr;
    auto* p = static_cast<Slot*>(Allocate(n * sizeof(Slot), alignof(Slot)));
    std::memset(static_cast<void*>(p), 0, n * sizeof(Slot));
    return p;
}

std::string_view Arena::Copy(std::string_view text) {
    if (text.empty()) return std::string_view("", 0);
    auto* p = static_cast<char*>(Allocate(text.size() + 1, 1));
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = 0;
    return std::string_view(p, text.size());
}

std::string_view Arena::Keep(std::string_view text) {
    if (text.empty()) return std::string_view("", 0);
    if (text.data() >= keptLo_ && text.data() + text.size() <= keptHi_) return text;
    for (const auto& b : buffers_) {
        const char* lo = b->data();
        const char* hi = lo + b->size();
        if (text.data() >= lo && text.data() + text.size() <= hi) return text;
    }
    return Copy(text);
}

char* Arena::Adopt(std::string&& body, std::size_t& size) {
    buffers_.push_back(std::make_unique<std::string>(std::move(body)));
    size = buffers_.back()->size();
    keptLo_ = buffers_.back()->data();
    keptHi_ = keptLo_ + size;
    return buffers_.back()->data();
}

TRemotable* Arena::NewObject(const TypeInfo& cls) {
    if (cls.kind != ValueKind::Object || !cls.IsClass())
        throw SoapError(SoapErrorKind::Usage, "Remotable Type " + cls.name + " is no class");
    static_assert(sizeof(TRemotable) % alignof(Slot) == 0);
    std::size_t n = static_cast<std::size_t>(cls.SlotCount());
    void* mem = Allocate(sizeof(TRemotable) + n * sizeof(Slot), alignof(TRemotable));
    Slot* slots = reinterpret_cast<Slot*>(static_cast<char*>(mem) + sizeof(TRemotable));
    static_assert(std::is_trivially_copyable_v<Slot>);
    std::memset(static_cast<void*>(slots), 0, n * sizeof(Slot)); // every member empty, unspecified
    return new (mem) TRemotable(&cls, this, n ? slots : nullptr);
}

int TRemotable::Member(std::string_view name) const {
    int s = cls_->SlotOf(name);
    if (s < 0) throw SoapError(SoapErrorKind::Usage, "class " + cls_->name + " has no member " + std::string(name));
    return s;
}

std::optional<DateTimeValue> TRemotable::DateTimeAt(int slot) const {
    const Slot& s = slots_[slot];
    if (!s.specified || s.null) return std::nullopt;
    DateTimeValue v;
    v.wallMs = s.u.i;
    v.hasZone = s.n != 0;
    v.offsetMinutes = s.aux;
    return v;
}

std::string TRemotable::EnumName(int slot) const {
    const TypeInfo* t = cls_->members[static_cast<std::size_t>(slot)]->type;
    int v = EnumAt(slot);
    if (!t || v < 0 || v >= static_cast<int>(t->values.size())) return {};
    return t->values[static_cast<std::size_t>(v)].name;
}

Slot& TRemotable::Writable(std::string_view member, std::initializer_list<ValueKind> kinds) {
    int i = Member(member);
    const TypeInfo* t = cls_->members[static_cast<std::size_t>(i)]->type;
    bool ok = false;
    for (ValueKind k : kinds) ok = ok || (t && t->kind == k);
    if (!ok) throw SoapError(SoapErrorKind::Usage, "member " + cls_->name + "." + std::string(member) + " is of type " +
                                                        (t ? t->name : std::string("?")));
    Slot& s = slots_[i];
    s = Slot();
    s.specified = 1;
    return s;
}

void TRemotable::SetString(std::string_view member, TXSString value) {
    Slot& s = Writable(member, {ValueKind::String, ValueKind::Text, ValueKind::Decimal, ValueKind::Duration,
                                ValueKind::XmlData, ValueKind::Bytes});
    if (!value.HasValue()) {
        s.null = 1;
        return;
    }
    std::string_view t = arena_->Copy(value.Text());
    s.u.text = t.data();
    s.n = static_cast<uint32_t>(t.size());
}

void TRemotable::SetText(std::string_view member, std::string_view value) { SetString(member, TXSString(value)); }

void TRemotable::SetBoolean(std::string_view member, bool value) {
    Writable(member, {ValueKind::Boolean, ValueKind::NullableBoolean}).u.i = value ? 1 : 0;
}

void TRemotable::SetInteger(std::string_view member, int64_t value) {
    Writable(member, {ValueKind::Integer, ValueKind::NullableInteger}).u.i = value;
}

void TRemotable::SetDouble(std::string_view member, double value) {
    Writable(member, {ValueKind::Double}).u.d = value;
}

void TRemotable::SetEnum(std::string_view member, std::string_view valueName) {
    int i = Member(member);
    const TypeInfo* t = cls_->members[static_cast<std::size_t>(i)]->type;
    if (!t || t->kind != ValueKind::Enumeration)
        throw SoapError(SoapErrorKind::Usage, "member " + std::string(member) + " is no enumeration");
    for (std::size_t v = 0; v < t->values.size(); ++v) {
        if (t->values[v].name == valueName) {
            Writable(member, {ValueKind::Enumeration}).u.i = static_cast<int64_t>(v);
            return;
        }
    }
    throw SoapError(SoapErrorKind::Usage, t->name + " has no value " + std::string(valueName));
}

void TRemotable::SetDateTime(std::string_view member, const DateTimeValue& value) {
    Slot& s = Writable(member, {ValueKind::DateTime});
    s.u.i = value.wallMs;
    s.n = value.hasZone ? 1 : 0;
    s.aux = value.offsetMinutes;
}

void TRemotable::SetObject(std::string_view member, TRemotable* value) {
    int i = Member(member);
    const TypeInfo* t = cls_->members[static_cast<std::size_t>(i)]->type;
    if (value && (!t || !value->Class().DerivesFrom(t)))
        throw SoapError(SoapErrorKind::Usage, "member " + std::string(member) + " takes no " + value->Class().name);
    if (value && &value->arena() != arena_)
        throw SoapError(SoapErrorKind::Usage, "an object can only hold objects of its own call");
    Slot& s = Writable(member, {ValueKind::Object});
    s.u.obj = value;
    s.null = value ? 0 : 1;
}

void TRemotable::SetObjects(std::string_view member, const std::vector<TRemotable*>& items) {
    int i = Member(member);
    const TypeInfo* t = cls_->members[static_cast<std::size_t>(i)]->type;
    if (!t || t->kind != ValueKind::Array || !t->itemType || t->itemType->kind != ValueKind::Object)
        throw SoapError(SoapErrorKind::Usage, "member " + std::string(member) + " is no array of objects");
    for (TRemotable* o : items)
        if (o && &o->arena() != arena_)
            throw SoapError(SoapErrorKind::Usage, "an object can only hold objects of its own call");
    Slot& s = Writable(member, {ValueKind::Array});
    s.u.items = arena_->NewSlots(items.size());
    s.n = static_cast<uint32_t>(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        s.u.items[k].specified = 1;
        s.u.items[k].u.obj = items[k];
        s.u.items[k].null = items[k] ? 0 : 1;
    }
}

void TRemotable::SetTexts(std::string_view member, const std::vector<std::string_view>& items) {
    Slot& s = Writable(member, {ValueKind::Array});
    s.u.items = arena_->NewSlots(items.size());
    s.n = static_cast<uint32_t>(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        std::string_view t = arena_->Copy(items[k]);
        s.u.items[k].specified = 1;
        s.u.items[k].u.text = t.data();
        s.u.items[k].n = static_cast<uint32_t>(t.size());
    }
}

} // namespace kv::soap
