/*
 * Implements the Arena that holds a call's texts, received bodies, objects and item arrays, the
 * Make... functions that turn C++ values into Slots checked against a TypeInfo, CheckValue that
 * checks an existing Slot by its form, and TRemotable's member lookup and setters. A named setter
 * resolves the member's slot and type, builds a Slot with a Make... function (which checks kind,
 * range, class or arena and copies texts into the arena), and SetAt checks it again with
 * CheckValue before storing it with the specified mark. Everything allocated here comes from the
 * arena's monotonic store and stays until the arena is destroyed; an overwritten member's old
 * value is never freed.
 */
#include "Remotable.h"

#include "SoapErrors.h"

#include <cstring>
#include <type_traits>
#include <new>

namespace kv::soap {

// The monotonic store starts with a 16 KiB initial buffer and grows past it as needed; memory it
// hands out is only released when the arena is destroyed.
Arena::Arena() : store_(16 * 1024) {}
Arena::~Arena() = default;

// A zero-byte request is passed on as one byte, while allocated_ adds the 0 that was asked for, so
// bytesAllocated() reports requested sizes, not what the store used.
void* Arena::Allocate(std::size_t bytes, std::size_t align) {
    allocated_ += bytes;
    return store_.allocate(bytes ? bytes : 1, align);
}

// Zero items give nullptr and take nothing from the store; otherwise every slot is zeroed, i.e.
// unspecified, not null, form Received, empty union.
Slot* Arena::NewSlots(std::size_t n) {
    if (n == 0) return nullptr;
    auto* p = static_cast<Slot*>(Allocate(n * sizeof(Slot), alignof(Slot)));
    std::memset(static_cast<void*>(p), 0, n * sizeof(Slot));
    return p;
}

// An empty text yields a zero-length view of a literal and allocates nothing. A copy gets a
// trailing zero byte outside its size: "abc" takes 4 bytes and comes back with size 3.
std::string_view Arena::Copy(std::string_view text) {
    if (text.empty()) return std::string_view("", 0);
    auto* p = static_cast<char*>(Allocate(text.size() + 1, 1));
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = 0;
    return std::string_view(p, text.size());
}

// Checks the last adopted buffer first, then every adopted buffer; a text that lies only partly
// inside one is copied. A view into an adopted body is returned unchanged, so texts parsed in
// place cost no copy.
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

// Same range test as Keep(), without copying.
bool Arena::Owns(std::string_view text) const {
    if (text.data() >= keptLo_ && text.data() + text.size() <= keptHi_) return true;
    for (const auto& b : buffers_) {
        const char* lo = b->data();
        const char* hi = lo + b->size();
        if (text.data() >= lo && text.data() + text.size() <= hi) return true;
    }
    return false;
}

// The body moves into a heap string held by unique_ptr, so its bytes stay at the same address when
// buffers_ grows. The newest buffer becomes the fast range tested first by Keep() and Owns(); size
// receives its length.
char* Arena::Adopt(std::string&& body, std::size_t& size) {
    buffers_.push_back(std::make_unique<std::string>(std::move(body)));
    size = buffers_.back()->size();
    keptLo_ = buffers_.back()->data();
    keptHi_ = keptLo_ + size;
    return buffers_.back()->data();
}

// Only class types (Object kind with IsClass) can be instantiated; anything else is a Usage error.
TRemotable* Arena::NewObject(const TypeInfo& cls) {
    if (cls.kind != ValueKind::Object || !cls.IsClass())
        throw SoapError(SoapErrorKind::Usage, "Remotable Type " + cls.name + " is no class");
    // The header and its slots share one allocation, slots directly after the header, so the
    // header size must keep the first slot on a Slot boundary.
    static_assert(sizeof(TRemotable) % alignof(Slot) == 0);
    std::size_t n = static_cast<std::size_t>(cls.SlotCount());
    // With Slot at 16 bytes, a class of 3 slots takes sizeof(TRemotable) + 48 bytes; a class with
    // no members gets nullptr slots.
    void* mem = Allocate(sizeof(TRemotable) + n * sizeof(Slot), alignof(TRemotable));
    Slot* slots = reinterpret_cast<Slot*>(static_cast<char*>(mem) + sizeof(TRemotable));
    static_assert(std::is_trivially_copyable_v<Slot>);
    std::memset(static_cast<void*>(slots), 0, n * sizeof(Slot)); // every member empty, unspecified
    // Placement new without a matching destructor call: the object ends with the arena's memory.
    return new (mem) TRemotable(&cls, this, n ? slots : nullptr);
}

// A negative SlotOf result means the class (bases included) has no member of that name.
int TRemotable::Member(std::string_view name) const {
    int s = cls_->SlotOf(name);
    if (s < 0) throw SoapError(SoapErrorKind::Usage, "class " + cls_->name + " has no member " + std::string(name));
    return s;
}

// Every typed setter calls this first, so an out-of-range slot or a member whose type was never
// bound refuses the write before anything is stored.
const TypeInfo& TRemotable::MemberType(int slot) const {
    if (slot < 0 || slot >= SlotCount())
        throw SoapError(SoapErrorKind::Usage, "class " + cls_->name + " has no slot " + std::to_string(slot));
    const MemberInfo* m = cls_->members[static_cast<std::size_t>(slot)];
    if (!m->type) throw SoapError(SoapErrorKind::Usage, "Remotable Type " + m->typeName + " not registered");
    return *m->type;
}

// An unspecified or nil slot has no date-time. Otherwise the wall-clock milliseconds come from
// u.i, the zone flag from n and the offset in minutes from aux, the packing MakeDateTime writes.
std::optional<DateTimeValue> DateTimeOf(const Slot& s) {
    if (!s.specified || s.null) return std::nullopt;
    DateTimeValue v;
    v.wallMs = s.u.i;
    v.hasZone = s.n != 0;
    v.offsetMinutes = s.aux;
    return v;
}

// Yields an empty string when the member's type is unbound or the stored index lies outside its
// value list, e.g. index 3 of a three-value enumeration.
std::string TRemotable::EnumName(int slot) const {
    const TypeInfo* t = cls_->members[static_cast<std::size_t>(slot)]->type;
    int v = EnumAt(slot);
    if (!t || v < 0 || v >= static_cast<int>(t->values.size())) return {};
    return t->values[static_cast<std::size_t>(v)].name;
}

// ---------------------------------------------------------------- values

namespace {

// Article-prefixed kind names for refusal messages.
const char* KindName(ValueKind k) {
    switch (k) {
    case ValueKind::Boolean: return "a Boolean";
    case ValueKind::Integer: return "a number";
    case ValueKind::Double: return "a floating-point number";
    case ValueKind::String: return "a nullable text";
    case ValueKind::Text: return "a text";
    case ValueKind::NullableBoolean: return "a nullable Boolean";
    case ValueKind::NullableInteger: return "a nullable number";
    case ValueKind::Decimal: return "a decimal";
    case ValueKind::DateTime: return "a date-time";
    case ValueKind::Duration: return "a duration";
    case ValueKind::XmlData: return "an XML fragment";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Enumeration: return "an enumeration";
    case ValueKind::Array: return "an array";
    case ValueKind::Object: return "an object";
    }
    return "?";
}

// Builds messages such as "SmallInt (a number) takes no number 70000 (out of range)", always as a
// Usage error.
[[noreturn]] void Refuse(const TypeInfo& t, const std::string& what) {
    throw SoapError(SoapErrorKind::Usage, t.name + " (" + KindName(t.kind) + ") takes no " + what);
}

// Passes when the type's kind is one of `kinds`, else refuses with `what` as the offending value.
void Expect(const TypeInfo& t, std::initializer_list<ValueKind> kinds, const char* what) {
    for (ValueKind k : kinds)
        if (t.kind == k) return;
    Refuse(t, what);
}

// Item type of an array type; a non-array is refused as taking an "array of ..." and an unbound
// item type names its unresolved type name.
const TypeInfo& ItemOf(const TypeInfo& t, const char* what) {
    if (t.kind != ValueKind::Array) Refuse(t, std::string("array of ") + what);
    if (!t.itemType) throw SoapError(SoapErrorKind::Usage, "Remotable Type " + t.itemTypeName + " not registered");
    return *t.itemType;
}

// A specified, non-null slot of the given form with an all-zero union, to be filled by the caller.
Slot Specified(SlotForm form) {
    Slot s;
    s.specified = 1;
    s.SetForm(form);
    return s;
}

// Accepts an optional sign, digits, an optional point and more digits, with at least one digit in
// all: "-12.50", ".5" and "7." pass; "+", ".", "1e3" and " 1" are refused. The message quotes at
// most the first 40 characters.
void CheckDecimal(const TypeInfo& t, std::string_view text) {
    std::size_t i = 0, digits = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
    if (digits == 0 || i != text.size()) Refuse(t, "text \"" + std::string(text.substr(0, 40)) + "\"");
}

// Parsed as a fragment with pugixml, so several top-level elements or plain text pass; only
// well-formedness is tested and the parsed tree is discarded.
void CheckXml(const TypeInfo& t, std::string_view xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8))
        Refuse(t, "XML that is not well-formed");
}

// The text is copied into the arena so the slot never points into the caller's buffer; an empty
// text gets a non-null, zero-length pointer from Copy().
Slot TextSlot(Arena& arena, std::string_view text) {
    Slot s = Specified(SlotForm::Text);
    std::string_view kept = arena.Copy(text);
    s.u.text = kept.data();
    s.n = static_cast<uint32_t>(kept.size());
    return s;
}

// nullptr passes; otherwise the object's class must be `t` or derive from it.
void CheckClass(const TypeInfo& t, const TRemotable* o) {
    if (o && !o->Class().DerivesFrom(&t)) Refuse(t, "object of class " + o->Class().name);
}

// Besides the class, a held object must live in the same arena, since the arena that owns it could
// otherwise end before the object holding it.
void CheckObject(Arena& arena, const TypeInfo& t, const TRemotable* o) {
    if (!o) return;
    CheckClass(t, o);
    if (&o->arena() != &arena) throw SoapError(SoapErrorKind::Usage, "an object can only hold objects of its own call");
}

// Bounds are inclusive: a type with range -32768..32767 takes both ends and refuses 32768.
void CheckRange(const TypeInfo& t, int64_t value) {
    if (value < t.minValue || value > t.maxValue) Refuse(t, "number " + std::to_string(value) + " (out of range)");
}

// Enumeration values are zero-based indexes into the type's value list: three values accept 0, 1
// and 2.
void CheckEnum(const TypeInfo& t, int64_t value) {
    if (value < 0 || value >= static_cast<int64_t>(t.values.size())) Refuse(t, "value " + std::to_string(value));
}

// Same unpacking as DateTimeOf() without its nil test, for CheckValue, which has already dealt
// with unspecified and nil slots.
DateTimeValue DateTimeIn(const Slot& s) {
    DateTimeValue v;
    v.wallMs = s.u.i;
    v.hasZone = s.n != 0;
    v.offsetMinutes = s.aux;
    return v;
}

// `out` becomes an Items slot whose aux holds the array type's registration order, used later to
// tell arrays of different types apart. Each item is marked specified before the caller fills it;
// zero items leave u.items nullptr with n 0.
Slot* NewItems(Arena& arena, const TypeInfo& array, std::size_t n, Slot& out) {
    out = Specified(SlotForm::Items);
    out.u.items = arena.NewSlots(n);
    out.n = static_cast<uint32_t>(n);
    out.aux = static_cast<int16_t>(array.order);
    for (std::size_t i = 0; i < n; ++i) out.u.items[i].specified = 1;
    return out.u.items;
}

} // namespace

// Boolean, Integer, Double and Enumeration kinds are missing from this list, so they can never be
// nil.
Slot MakeNil(const TypeInfo& t) {
    Expect(t, {ValueKind::String, ValueKind::Text, ValueKind::Decimal, ValueKind::Duration, ValueKind::XmlData,
               ValueKind::Bytes, ValueKind::NullableBoolean, ValueKind::NullableInteger, ValueKind::DateTime,
               ValueKind::Object, ValueKind::Array},
           "nil");
    Slot s = Specified(SlotForm::Nil);
    s.null = 1;
    return s;
}

// Bytes are not in this list; they go through MakeBytes. Decimal and XML texts have their content
// checked before the copy.
Slot MakeText(Arena& arena, const TypeInfo& t, std::string_view text) {
    Expect(t, {ValueKind::String, ValueKind::Text, ValueKind::Decimal, ValueKind::Duration, ValueKind::XmlData},
           "text");
    if (t.kind == ValueKind::Decimal) CheckDecimal(t, text);
    if (t.kind == ValueKind::XmlData) CheckXml(t, text);
    return TextSlot(arena, text);
}

// A TXSString without value becomes nil; an empty one with value becomes a specified empty text,
// not nil.
Slot MakeString(Arena& arena, const TypeInfo& t, TXSString text) {
    return text.HasValue() ? MakeText(arena, t, text.Text()) : MakeNil(t);
}

// Bytes are stored as they are, in a Text-form slot with their length in n.
Slot MakeBytes(Arena& arena, const TypeInfo& t, std::string_view bytes) {
    Expect(t, {ValueKind::Bytes}, "bytes");
    return TextSlot(arena, bytes);
}

// Stored as 0 or 1 in u.i, the only values CheckValue accepts for this form.
Slot MakeBoolean(const TypeInfo& t, bool value) {
    Expect(t, {ValueKind::Boolean, ValueKind::NullableBoolean}, "Boolean");
    Slot s = Specified(SlotForm::Boolean);
    s.u.i = value ? 1 : 0;
    return s;
}

// The nullable integer kinds are range-checked the same way as plain integers.
Slot MakeInteger(const TypeInfo& t, int64_t value) {
    Expect(t, {ValueKind::Integer, ValueKind::NullableInteger}, "number");
    CheckRange(t, value);
    Slot s = Specified(SlotForm::Integer);
    s.u.i = value;
    return s;
}

// No range test: any double, NaN included, is taken.
Slot MakeDouble(const TypeInfo& t, double value) {
    Expect(t, {ValueKind::Double}, "floating-point number");
    Slot s = Specified(SlotForm::Double);
    s.u.d = value;
    return s;
}

// Enumeration values share the Integer form with numbers; CheckValue tells them apart by the
// type's kind.
Slot MakeEnum(const TypeInfo& t, int value) {
    Expect(t, {ValueKind::Enumeration}, "enumeration value");
    CheckEnum(t, value);
    Slot s = Specified(SlotForm::Integer);
    s.u.i = value;
    return s;
}

// Linear search by name, first match wins; an unknown name is refused.
Slot MakeEnum(const TypeInfo& t, std::string_view valueName) {
    Expect(t, {ValueKind::Enumeration}, "enumeration value");
    for (std::size_t v = 0; v < t.values.size(); ++v)
        if (t.values[v].name == valueName) return MakeEnum(t, static_cast<int>(v));
    Refuse(t, "value " + std::string(valueName));
}

// CheckDateTime throws the Conversion error for values outside the dateTime text before anything
// is packed.
Slot MakeDateTime(const TypeInfo& t, const DateTimeValue& value) {
    Expect(t, {ValueKind::DateTime}, "date-time");
    CheckDateTime(value);
    Slot s = Specified(SlotForm::DateTime);
    s.u.i = value.wallMs;
    s.n = value.hasZone ? 1 : 0;
    s.aux = value.offsetMinutes;
    return s;
}

// A null object becomes nil here, before any class or arena check.
Slot MakeObject(Arena& arena, const TypeInfo& t, const TRemotable* object) {
    Expect(t, {ValueKind::Object}, "object");
    if (!object) return MakeNil(t);
    CheckObject(arena, t, object);
    Slot s = Specified(SlotForm::Object);
    s.u.obj = const_cast<TRemotable*>(object); // written, never changed
    return s;
}

// The item type is resolved and the item array allocated before the items are made; if item i is
// refused, the exception leaves the allocated array in the arena and nothing is stored.
template <class V, class Make>
Slot MakeItems(Arena& arena, const TypeInfo& t, std::span<const V> items, const char* what, Make make) {
    const TypeInfo& it = ItemOf(t, what);
    Slot out;
    Slot* p = NewItems(arena, t, items.size(), out);
    for (std::size_t i = 0; i < items.size(); ++i) p[i] = make(it, items[i]);
    return out;
}

// Only texts need the arena in their lambda, as MakeText copies each one.
Slot MakeTexts(Arena& arena, const TypeInfo& t, std::span<const std::string_view> items) {
    return MakeItems(arena, t, items, "texts", [&](const TypeInfo& it, std::string_view v) { return MakeText(arena, it, v); });
}

Slot MakeIntegers(Arena& arena, const TypeInfo& t, std::span<const int64_t> items) {
    return MakeItems(arena, t, items, "numbers", [](const TypeInfo& it, int64_t v) { return MakeInteger(it, v); });
}

Slot MakeDoubles(Arena& arena, const TypeInfo& t, std::span<const double> items) {
    return MakeItems(arena, t, items, "floating-point numbers", [](const TypeInfo& it, double v) { return MakeDouble(it, v); });
}

Slot MakeBooleans(Arena& arena, const TypeInfo& t, std::span<const bool> items) {
    return MakeItems(arena, t, items, "Booleans", [](const TypeInfo& it, bool v) { return MakeBoolean(it, v); });
}

Slot MakeEnums(Arena& arena, const TypeInfo& t, std::span<const int> items) {
    return MakeItems(arena, t, items, "enumeration values", [](const TypeInfo& it, int v) { return MakeEnum(it, v); });
}

Slot MakeEnums(Arena& arena, const TypeInfo& t, std::span<const std::string_view> valueNames) {
    return MakeItems(arena, t, valueNames, "enumeration values",
                     [](const TypeInfo& it, std::string_view v) { return MakeEnum(it, v); });
}

Slot MakeDateTimes(Arena& arena, const TypeInfo& t, std::span<const DateTimeValue> items) {
    return MakeItems(arena, t, items, "date-times",
                     [](const TypeInfo& it, const DateTimeValue& v) { return MakeDateTime(it, v); });
}

// Every object is checked before allocation, so a refusal takes no items from the arena. Null
// entries become nil items (null mark, Nil form) and the rest Object items, all specified.
Slot MakeObjects(Arena& arena, const TypeInfo& t, std::span<const TRemotable* const> items) {
    const TypeInfo& it = ItemOf(t, "objects");
    if (it.kind != ValueKind::Object) Refuse(t, "objects");
    for (const TRemotable* o : items) CheckObject(arena, it, o);
    Slot out;
    Slot* p = NewItems(arena, t, items.size(), out);
    for (std::size_t i = 0; i < items.size(); ++i) {
        p[i].u.obj = const_cast<TRemotable*>(items[i]); // written, never changed
        p[i].null = items[i] ? 0 : 1;
        p[i].SetForm(items[i] ? SlotForm::Object : SlotForm::Nil);
    }
    return out;
}

// Each non-nil item must be specified and carry the item array type's order in aux; nil items pass
// unchecked. Items are copied as slots, so their inner item arrays are shared, not duplicated, and
// each copy is marked specified.
Slot MakeArrays(Arena& arena, const TypeInfo& t, std::span<const Slot> items) {
    const TypeInfo& it = ItemOf(t, "arrays");
    if (it.kind != ValueKind::Array) Refuse(t, "arrays");
    for (const Slot& s : items)
        if (!s.null && (!s.specified || s.aux != static_cast<int16_t>(it.order)))
            Refuse(t, "item that is no " + it.name);
    Slot out;
    Slot* p = NewItems(arena, t, items.size(), out);
    for (std::size_t i = 0; i < items.size(); ++i) {
        p[i] = items[i];
        p[i].specified = 1;
    }
    return out;
}

namespace {

// Form names used when a slot's form suits no kind of the type.
const char* FormName(SlotForm f) {
    switch (f) {
    case SlotForm::Received: return "received value";
    case SlotForm::Nil: return "nil";
    case SlotForm::Text: return "text";
    case SlotForm::Boolean: return "Boolean";
    case SlotForm::Integer: return "number";
    case SlotForm::Double: return "floating-point number";
    case SlotForm::DateTime: return "date-time";
    case SlotForm::Object: return "object";
    case SlotForm::Items: return "array";
    }
    return "value of no known form";
}

// An object or items that a slot says it holds are there.
void CheckPresent(const TypeInfo& t, const Slot& s) {
    // A zero-length array may have nullptr items; one with a count must have them.
    if (t.kind == ValueKind::Object && !s.u.obj) Refuse(t, "object slot without an object");
    if (t.kind == ValueKind::Array && s.n != 0 && !s.u.items) Refuse(t, "array slot without its items");
}

} // namespace

// Checks in a fixed order: unspecified slots pass, received slots are checked only for objects and
// arrays, nil slots against the nil-taking kinds, and the rest by their form.
void CheckValue(const TypeInfo& t, const Slot& s) {
    if (!s.specified) return; // no value: nil, no items, zero or empty text
    const SlotForm form = s.Form();
    if (form == SlotForm::Received) {
        // What the reader made holds what it was read as; only objects and
        // arrays name their type and can be held against this one.
        if (s.null) return;
        if (t.kind == ValueKind::Object) {
            CheckPresent(t, s);
            CheckClass(t, s.u.obj);
        }
        // A received array with no items skips the type-order test, so an empty array passes for
        // any array type.
        if (t.kind == ValueKind::Array && s.n != 0) {
            CheckPresent(t, s);
            if (s.aux != static_cast<int16_t>(t.order)) Refuse(t, "array of another type");
        }
        return;
    }
    // A nil slot of any non-received form faces the same kind list as MakeNil().
    if (s.null) {
        Expect(t, {ValueKind::String, ValueKind::Text, ValueKind::Decimal, ValueKind::Duration, ValueKind::XmlData,
                   ValueKind::Bytes, ValueKind::NullableBoolean, ValueKind::NullableInteger, ValueKind::DateTime,
                   ValueKind::Object, ValueKind::Array},
               "nil");
        return;
    }
    switch (form) {
    case SlotForm::Text:
        Expect(t, {ValueKind::String, ValueKind::Text, ValueKind::Decimal, ValueKind::Duration, ValueKind::XmlData,
                   ValueKind::Bytes},
               "text");
        if (t.kind == ValueKind::Decimal) CheckDecimal(t, s.Text());
        if (t.kind == ValueKind::XmlData) CheckXml(t, s.Text());
        return;
    // A hand-built Boolean slot holding 2 is refused here.
    case SlotForm::Boolean:
        Expect(t, {ValueKind::Boolean, ValueKind::NullableBoolean}, "Boolean");
        if (s.u.i != 0 && s.u.i != 1) Refuse(t, "Boolean " + std::to_string(s.u.i));
        return;
    // Integer form suits numbers and enumerations: enumerations get the index test, numbers the
    // range test.
    case SlotForm::Integer:
        Expect(t, {ValueKind::Integer, ValueKind::NullableInteger, ValueKind::Enumeration}, "number");
        if (t.kind == ValueKind::Enumeration) CheckEnum(t, s.u.i);
        else CheckRange(t, s.u.i);
        return;
    case SlotForm::Double:
        Expect(t, {ValueKind::Double}, "floating-point number");
        return;
    case SlotForm::DateTime:
        Expect(t, {ValueKind::DateTime}, "date-time");
        CheckDateTime(DateTimeIn(s));
        return;
    case SlotForm::Object:
        Expect(t, {ValueKind::Object}, "object");
        CheckPresent(t, s);
        CheckClass(t, s.u.obj);
        return;
    // Recurses into each item against the item type, keeping the error's kind and prefixing the
    // 1-based index, e.g. "item 3 of ArrayOfint: ..."; nested arrays stack these prefixes.
    case SlotForm::Items: {
        const TypeInfo& it = ItemOf(t, "items");
        CheckPresent(t, s);
        for (uint32_t i = 0; i < s.n; ++i) {
            try {
                CheckValue(it, s.u.items[i]);
            } catch (const SoapError& e) {
                throw SoapError(e.kind(), "item " + std::to_string(i + 1) + " of " + t.name + ": " + e.what());
            }
        }
        return;
    }
    // A Nil-form slot without the null mark falls through to the refusal below.
    case SlotForm::Nil:
    case SlotForm::Received:
        break;
    }
    Refuse(t, FormName(form));
}

// ---------------------------------------------------------------- setters

void TRemotable::SetAt(int slot, const Slot& value) {
    CheckValue(MemberType(slot), value); // also refuses a slot the class lacks
    // Overwrites the slot as a plain copy; whatever it held before stays in the arena.
    slots_[slot] = value;
    // The mark is set even when `value` lacked it, so Stored() reports true after any SetAt.
    slots_[slot].specified = 1;
}

// Named setters go through SetMember: name to slot, slot to member type, Make... for that type,
// then SetAt, so each value is checked by its Make function and again by CheckValue.
void TRemotable::SetString(std::string_view member, TXSString value) {
    SetMember(member, [&](const TypeInfo& t) { return MakeString(*arena_, t, value); });
}

void TRemotable::SetText(std::string_view member, std::string_view value) {
    SetMember(member, [&](const TypeInfo& t) { return MakeText(*arena_, t, value); });
}

void TRemotable::SetBytes(std::string_view member, std::string_view bytes) {
    SetMember(member, [&](const TypeInfo& t) { return MakeBytes(*arena_, t, bytes); });
}

void TRemotable::SetBoolean(std::string_view member, bool value) {
    SetMember(member, [&](const TypeInfo& t) { return MakeBoolean(t, value); });
}

void TRemotable::SetInteger(std::string_view member, int64_t value) {
    SetMember(member, [&](const TypeInfo& t) { return MakeInteger(t, value); });
}

void TRemotable::SetDouble(std::string_view member, double value) {
    SetMember(member, [&](const TypeInfo& t) { return MakeDouble(t, value); });
}

void TRemotable::SetEnum(std::string_view member, std::string_view valueName) {
    SetMember(member, [&](const TypeInfo& t) { return MakeEnum(t, valueName); });
}

void TRemotable::SetDateTime(std::string_view member, const DateTimeValue& value) {
    SetMember(member, [&](const TypeInfo& t) { return MakeDateTime(t, value); });
}

void TRemotable::SetNil(std::string_view member) {
    SetMember(member, [&](const TypeInfo& t) { return MakeNil(t); });
}

// The object must be of the member's class or a derived one and come from this object's arena.
void TRemotable::SetObject(std::string_view member, const TRemotable* value) {
    SetMember(member, [&](const TypeInfo& t) { return MakeObject(*arena_, t, value); });
}

// The vector is passed as a span; nil entries become nil items.
void TRemotable::SetObjects(std::string_view member, const std::vector<const TRemotable*>& items) {
    SetMember(member, [&](const TypeInfo& t) { return MakeObjects(*arena_, t, items); });
}

void TRemotable::SetTexts(std::string_view member, const std::vector<std::string_view>& items) {
    SetMember(member, [&](const TypeInfo& t) { return MakeTexts(*arena_, t, items); });
}

void TRemotable::SetIntegers(std::string_view member, const std::vector<int64_t>& items) {
    SetMember(member, [&](const TypeInfo& t) { return MakeIntegers(*arena_, t, items); });
}

void TRemotable::SetDoubles(std::string_view member, const std::vector<double>& items) {
    SetMember(member, [&](const TypeInfo& t) { return MakeDoubles(*arena_, t, items); });
}

void TRemotable::SetEnums(std::string_view member, const std::vector<std::string_view>& valueNames) {
    SetMember(member, [&](const TypeInfo& t) { return MakeEnums(*arena_, t, valueNames); });
}

void TRemotable::SetDateTimes(std::string_view member, const std::vector<DateTimeValue>& items) {
    SetMember(member, [&](const TypeInfo& t) { return MakeDateTimes(*arena_, t, items); });
}

// Each item must be an array slot made or received for the member's item array type; see
// MakeArrays.
void TRemotable::SetArrays(std::string_view member, const std::vector<Slot>& items) {
    SetMember(member, [&](const TypeInfo& t) { return MakeArrays(*arena_, t, items); });
}

} // namespace kv::soap
