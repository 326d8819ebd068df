#pragma once
// Contract objects and where they live.
//
// Every object, text and array that a call sends or receives lives in an Arena:
// the received answer's own bytes (parsed in place, so texts point into them)
// and a monotonic store for the objects. Destroying the arena releases all of it
// at once, which is exactly the ownership of the contract: an object owns what
// its members hold, a result belongs to the fetch that received it, and writing
// a member never frees what it held before (that stays the writer's, i.e. the
// arena's, until the fetch ends). Nothing here has a destructor of its own.
//
// TRemotable is one object of a registered class: its TypeInfo and one Slot per
// member (base members first). The typed classes of a contract derive from it
// and add only accessors.
#include "SoapXml.h"
#include "TypeRegistry.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kv::soap {

class TRemotable;

// What a value was made as. A value given for a parameter or stored in a
// member is checked against that one's type by its form (CheckValue) before
// anything is written, so that a text never goes where an object is read.
enum class SlotForm : uint8_t {
    Received = 0, // as the reader made it: a value of the type it was read as
    Nil,          // no value
    Text,         // u.text, n: texts, guids, decimals, durations, XML, bytes
    Boolean,      // u.i: 0 or 1
    Integer,      // u.i: numbers and enumeration values
    Double,       // u.d
    DateTime,     // u.i, n, aux
    Object,       // u.obj
    Items,        // u.items, n: array items, each with its own form
};

struct Slot {
    union {
        const char* text;
        int64_t i;
        double d;
        TRemotable* obj;
        Slot* items;
    } u{nullptr};
    uint32_t n = 0;         // text length, item count; DateTime: 1 when it has a zone
    uint8_t specified = 0;  // the member was written or received
    uint8_t null : 1 = 0;   // no value: nil, or an object member without object
    uint8_t form : 7 = 0;   // SlotForm
    int16_t aux = 0;        // DateTime: offset in minutes; arrays: the array type's registration order

    std::string_view Text() const { return u.text ? std::string_view(u.text, n) : std::string_view(); }
    SlotForm Form() const { return static_cast<SlotForm>(form); }
    void SetForm(SlotForm f) { form = static_cast<uint8_t>(f) & 0x7f; }
};
static_assert(sizeof(Slot) == 16);

class Arena {
public:
    Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    void* Allocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t));
    Slot* NewSlots(std::size_t n);
    // Copy of a text into the arena.
    std::string_view Copy(std::string_view text);
    // Keeps `text` as it is when it lies in a buffer the arena owns, else copies it.
    std::string_view Keep(std::string_view text);
    // Does `text` lie in a buffer the arena owns (Keep() keeps it as it is)?
    bool Owns(std::string_view text) const;
    // Takes a received body; returns its bytes for in-place parsing.
    char* Adopt(std::string&& body, std::size_t& size);
    // A new object of `cls`, every member empty and unspecified.
    TRemotable* NewObject(const TypeInfo& cls);
    std::size_t bytesAllocated() const { return allocated_; }

private:
    std::pmr::monotonic_buffer_resource store_;
    std::vector<std::unique_ptr<std::string>> buffers_;
    const char* keptLo_ = nullptr; // the last adopted buffer
    const char* keptHi_ = nullptr;
    std::size_t allocated_ = 0;
};

// Nullable text as TXSString carries it: no value, or a text (possibly empty).
class TXSString {
public:
    TXSString() = default;
    TXSString(std::string_view text) : p_(text.data()), n_(static_cast<uint32_t>(text.size())), has_(true) {}
    TXSString(const char* text) : TXSString(std::string_view(text)) {}
    static TXSString FromSlot(const Slot& s) {
        TXSString t;
        if (!s.null && s.specified) {
            t.p_ = s.u.text ? s.u.text : "";
            t.n_ = s.n;
            t.has_ = true;
        }
        return t;
    }
    bool HasValue() const { return has_; }
    explicit operator bool() const { return has_; }
    std::string_view Text() const { return has_ ? std::string_view(p_, n_) : std::string_view(); }
    std::string ToString() const { return std::string(Text()); }
    // A text without value equals no text.
    friend bool operator==(const TXSString& a, std::string_view b) { return a.has_ && a.Text() == b; }

private:
    const char* p_ = nullptr;
    uint32_t n_ = 0;
    bool has_ = false;
};

// Date-time of a slot; nullopt when it holds none.
std::optional<DateTimeValue> DateTimeOf(const Slot& s);

template <class T>
class TArray;
template <class T>
struct IsArrayView : std::false_type {};
template <class T>
struct IsArrayView<TArray<T>> : std::true_type {};

// Read-only view of an array slot. For arrays of objects it yields `const T*`
// (nullptr for an item that arrived nil); for arrays of texts std::string_view,
// of numbers, Booleans and enumerations their values, of date-times
// std::optional<DateTimeValue>, of arrays (ArrayOfArrayOf...) TArray views.
template <class T>
class TArray {
    // One item as the view yields it; declared first, as the iterator's
    // value_type names its type.
    static auto Get(const Slot& s) {
        if constexpr (std::is_same_v<T, std::string_view>) return s.Text();
        else if constexpr (std::is_same_v<T, TXSString>) return TXSString::FromSlot(s);
        else if constexpr (std::is_same_v<T, bool>) return s.u.i != 0;
        else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) return static_cast<T>(s.u.i);
        else if constexpr (std::is_same_v<T, double>) return s.u.d;
        else if constexpr (std::is_same_v<T, DateTimeValue>) return DateTimeOf(s);
        else if constexpr (IsArrayView<T>::value) return T(s);
        else return static_cast<const T*>(s.null ? nullptr : s.u.obj);
    }

public:
    TArray() = default;
    explicit TArray(const Slot& s) : items_(s.null ? nullptr : s.u.items), n_(s.null ? 0 : s.n) {}
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    auto operator[](std::size_t i) const { return Get(items_[i]); }
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = decltype(TArray::Get(std::declval<const Slot&>()));
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;
        iterator() = default;
        explicit iterator(const Slot* p) : p_(p) {}
        auto operator*() const { return TArray::Get(*p_); }
        iterator& operator++() {
            ++p_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++p_;
            return old;
        }
        bool operator!=(const iterator& o) const { return p_ != o.p_; }
        bool operator==(const iterator& o) const { return p_ == o.p_; }

    private:
        const Slot* p_ = nullptr;
    };
    iterator begin() const { return iterator(items_); }
    iterator end() const { return iterator(items_ + n_); }

private:
    const Slot* items_ = nullptr;
    std::size_t n_ = 0;
};

// Values of a type, each checked against the type it is for (a member's type or
// a parameter's): what the setters store and what a call takes as argument.
// A value the type cannot take (a text for an ArrayOfint, a number outside a
// SmallInt, an object of another class or of another arena) throws
// SoapError(Usage). Texts and bytes are copied into `arena`.
// A date-time outside the dateTime text (years 0001 to 9999, offsets up to
// ±14:00) throws SoapError(Conversion). Each value carries its form (SlotForm).
Slot MakeNil(const TypeInfo& type);                 // nil: wrappers, texts, bytes, objects, arrays
Slot MakeText(Arena& arena, const TypeInfo& type, std::string_view text); // texts, guid, decimal, duration, XML
Slot MakeString(Arena& arena, const TypeInfo& type, TXSString text);      // no value: nil
Slot MakeBytes(Arena& arena, const TypeInfo& type, std::string_view bytes);
Slot MakeBoolean(const TypeInfo& type, bool value);
Slot MakeInteger(const TypeInfo& type, int64_t value);                   // range of the type checked
Slot MakeDouble(const TypeInfo& type, double value);
Slot MakeEnum(const TypeInfo& type, int value);
Slot MakeEnum(const TypeInfo& type, std::string_view valueName);
Slot MakeDateTime(const TypeInfo& type, const DateTimeValue& value);
Slot MakeObject(Arena& arena, const TypeInfo& type, const TRemotable* object); // nullptr: nil; only read
// Arrays: `type` is the array type; items are checked against its item type.
Slot MakeTexts(Arena& arena, const TypeInfo& type, std::span<const std::string_view> items);
Slot MakeIntegers(Arena& arena, const TypeInfo& type, std::span<const int64_t> items);
Slot MakeDoubles(Arena& arena, const TypeInfo& type, std::span<const double> items);
Slot MakeBooleans(Arena& arena, const TypeInfo& type, std::span<const bool> items);
Slot MakeEnums(Arena& arena, const TypeInfo& type, std::span<const int> items);
Slot MakeEnums(Arena& arena, const TypeInfo& type, std::span<const std::string_view> valueNames);
Slot MakeDateTimes(Arena& arena, const TypeInfo& type, std::span<const DateTimeValue> items);
Slot MakeObjects(Arena& arena, const TypeInfo& type, std::span<const TRemotable* const> items);
// Array of arrays: each item made by one of the above for the item array type,
// or received as one (array slots carry their type's registration order in aux).
Slot MakeArrays(Arena& arena, const TypeInfo& type, std::span<const Slot> items);

// Checks a value given for `type` (a parameter's or a member's type) by its
// form: SoapError(Usage) when the type takes no value of that form (a text for
// a class, a number for an array) or the value is not one of the type's (a
// number beyond its range, an object of another class, an item that does not
// suit the array's item type); SoapError(Conversion) for a date-time outside
// the dateTime text. A value without the specified mark is no value and suits
// every type; a received one is taken as what it was read as.
void CheckValue(const TypeInfo& type, const Slot& value);

class TRemotable {
public:
    const TypeInfo& Class() const { return *cls_; }
    Arena& arena() const { return *arena_; }
    int SlotCount() const { return cls_->SlotCount(); }
    const Slot& SlotAt(int i) const { return slots_[i]; }
    Slot& SlotAt(int i) { return slots_[i]; }
    // Slot of a member by name; throws SoapError(Usage) when the class has none.
    int Member(std::string_view name) const;
    // Type of the member at a slot.
    const TypeInfo& MemberType(int slot) const; // throws SoapError(Usage) for a slot or type the class lacks

    // Stored test of a member (its specified mark).
    bool Stored(int slot) const { return slots_[slot].specified != 0; }

    // Typed reads by slot.
    TXSString StringAt(int slot) const { return TXSString::FromSlot(slots_[slot]); }
    std::string_view TextAt(int slot) const { return slots_[slot].Text(); }
    bool BoolAt(int slot) const { return slots_[slot].u.i != 0; }
    int64_t IntAt(int slot) const { return slots_[slot].u.i; }
    double DoubleAt(int slot) const { return slots_[slot].u.d; }
    int EnumAt(int slot) const { return static_cast<int>(slots_[slot].u.i); }
    const TRemotable* ObjectAt(int slot) const { return slots_[slot].null ? nullptr : slots_[slot].u.obj; }
    std::optional<DateTimeValue> DateTimeAt(int slot) const { return DateTimeOf(slots_[slot]); }
    std::optional<bool> NullableBoolAt(int slot) const {
        const Slot& s = slots_[slot];
        return s.specified && !s.null ? std::optional<bool>(s.u.i != 0) : std::nullopt;
    }
    template <class T>
    std::optional<T> NullableIntAt(int slot) const {
        const Slot& s = slots_[slot];
        return s.specified && !s.null ? std::optional<T>(static_cast<T>(s.u.i)) : std::nullopt;
    }
    template <class T>
    const T* ObjectAs(int slot) const { return static_cast<const T*>(ObjectAt(slot)); }
    template <class T>
    TArray<T> ArrayAt(int slot) const { return TArray<T>(slots_[slot]); }

    // Stores a value made for this member's type (Make...) and sets the specified
    // mark; a value that does not suit the type is refused (CheckValue).
    void SetAt(int slot, const Slot& value);

    // Typed writes by slot (the typed classes' setters). Each checks the value
    // against the member's type, stores it and sets the specified mark.
    void SetStringAt(int slot, TXSString v) { SetAt(slot, MakeString(*arena_, MemberType(slot), v)); }
    void SetTextAt(int slot, std::string_view v) { SetAt(slot, MakeText(*arena_, MemberType(slot), v)); }
    void SetBytesAt(int slot, std::string_view v) { SetAt(slot, MakeBytes(*arena_, MemberType(slot), v)); }
    void SetBoolAt(int slot, bool v) { SetAt(slot, MakeBoolean(MemberType(slot), v)); }
    void SetIntAt(int slot, int64_t v) { SetAt(slot, MakeInteger(MemberType(slot), v)); }
    void SetDoubleAt(int slot, double v) { SetAt(slot, MakeDouble(MemberType(slot), v)); }
    void SetEnumAt(int slot, int v) { SetAt(slot, MakeEnum(MemberType(slot), v)); }
    void SetNullableBoolAt(int slot, std::optional<bool> v) {
        SetAt(slot, v ? MakeBoolean(MemberType(slot), *v) : MakeNil(MemberType(slot)));
    }
    template <class T>
    void SetNullableIntAt(int slot, std::optional<T> v) {
        SetAt(slot, v ? MakeInteger(MemberType(slot), static_cast<int64_t>(*v)) : MakeNil(MemberType(slot)));
    }
    void SetDateTimeAt(int slot, const std::optional<DateTimeValue>& v) {
        SetAt(slot, v ? MakeDateTime(MemberType(slot), *v) : MakeNil(MemberType(slot)));
    }
    void SetObjectAt(int slot, const TRemotable* v) { SetAt(slot, MakeObject(*arena_, MemberType(slot), v)); }
    // Array members from a span of items of the array's item type.
    template <class T>
    void SetItemsAt(int slot, std::span<T> items);

    // Writers by member name, checked against the member's type like the above.
    void SetString(std::string_view member, TXSString value);
    void SetText(std::string_view member, std::string_view value);
    void SetBytes(std::string_view member, std::string_view bytes);
    void SetBoolean(std::string_view member, bool value);
    void SetInteger(std::string_view member, int64_t value);
    void SetDouble(std::string_view member, double value);
    void SetEnum(std::string_view member, std::string_view valueName);
    void SetDateTime(std::string_view member, const DateTimeValue& value);
    void SetNil(std::string_view member);
    // Object members hold the objects given, which they only read.
    void SetObject(std::string_view member, const TRemotable* value); // nullptr: no object
    void SetObjects(std::string_view member, const std::vector<const TRemotable*>& items);
    void SetTexts(std::string_view member, const std::vector<std::string_view>& items);
    void SetIntegers(std::string_view member, const std::vector<int64_t>& items);
    void SetDoubles(std::string_view member, const std::vector<double>& items);
    void SetEnums(std::string_view member, const std::vector<std::string_view>& valueNames);
    void SetDateTimes(std::string_view member, const std::vector<DateTimeValue>& items);
    void SetArrays(std::string_view member, const std::vector<Slot>& items);

    // The class's value of an enumeration member as its name.
    std::string EnumName(int slot) const;

private:
    friend class Arena;
    TRemotable(const TypeInfo* cls, Arena* arena, Slot* slots) : cls_(cls), arena_(arena), slots_(slots) {}
    template <class Make>
    void SetMember(std::string_view member, Make make) {
        int i = Member(member);
        SetAt(i, make(MemberType(i)));
    }
    const TypeInfo* cls_;
    Arena* arena_;
    Slot* slots_;
};

template <class T>
void TRemotable::SetItemsAt(int slot, std::span<T> items) {
    using V = std::remove_cv_t<T>;
    const TypeInfo& t = MemberType(slot);
    if constexpr (std::is_pointer_v<V>) {
        std::vector<const TRemotable*> objs(items.begin(), items.end());
        SetAt(slot, MakeObjects(*arena_, t, objs));
    } else if constexpr (std::is_same_v<V, std::string_view>) {
        SetAt(slot, MakeTexts(*arena_, t, items));
    } else if constexpr (std::is_same_v<V, bool>) {
        SetAt(slot, MakeBooleans(*arena_, t, std::span<const bool>(items.data(), items.size())));
    } else if constexpr (std::is_enum_v<V>) {
        std::vector<int> v;
        for (auto e : items) v.push_back(static_cast<int>(e));
        SetAt(slot, MakeEnums(*arena_, t, std::span<const int>(v)));
    } else if constexpr (std::is_integral_v<V>) {
        std::vector<int64_t> v(items.begin(), items.end());
        SetAt(slot, MakeIntegers(*arena_, t, v));
    } else if constexpr (std::is_same_v<V, double>) {
        SetAt(slot, MakeDoubles(*arena_, t, items));
    } else if constexpr (std::is_same_v<V, DateTimeValue>) {
        SetAt(slot, MakeDateTimes(*arena_, t, items));
    } else {
        static_assert(std::is_same_v<V, Slot>, "no array of this item type");
        SetAt(slot, MakeArrays(*arena_, t, items));
    }
}

// Typed view of an object: nullptr unless `obj` is of class T::kClassName or derived.
template <class T>
const T* As(const TRemotable* obj) {
    if (!obj) return nullptr;
    for (const TypeInfo* t = &obj->Class(); t; t = t->base)
        if (t->name == T::kClassName) return static_cast<const T*>(obj);
    return nullptr;
}

} // namespace kv::soap
