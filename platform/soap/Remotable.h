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
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace kv::soap {

class TRemotable;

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
    uint8_t null = 0;       // no value: nil, or an object member without object
    int16_t aux = 0;        // DateTime: offset in minutes

    std::string_view Text() const { return u.text ? std::string_view(u.text, n) : std::string_view(); }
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

// Read-only view of an array slot. For arrays of objects it yields `const T*`
// (nullptr for an item that arrived nil); for arrays of texts std::string_view.
template <class T>
class TArray {
public:
    TArray() = default;
    explicit TArray(const Slot& s) : items_(s.null ? nullptr : s.u.items), n_(s.null ? 0 : s.n) {}
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    auto operator[](std::size_t i) const { return Get(items_[i]); }
    class iterator {
    public:
        explicit iterator(const Slot* p) : p_(p) {}
        auto operator*() const { return TArray::Get(*p_); }
        iterator& operator++() {
            ++p_;
            return *this;
        }
        bool operator!=(const iterator& o) const { return p_ != o.p_; }
        bool operator==(const iterator& o) const { return p_ == o.p_; }

    private:
        const Slot* p_;
    };
    iterator begin() const { return iterator(items_); }
    iterator end() const { return iterator(items_ + n_); }

private:
    static auto Get(const Slot& s) {
        if constexpr (std::is_same_v<T, std::string_view>) return s.Text();
        else if constexpr (std::is_same_v<T, TXSString>) return TXSString::FromSlot(s);
        else if constexpr (std::is_same_v<T, int64_t>) return s.u.i;
        else return static_cast<const T*>(s.null ? nullptr : s.u.obj);
    }
    const Slot* items_ = nullptr;
    std::size_t n_ = 0;
};

class TRemotable {
public:
    const TypeInfo& Class() const { return *cls_; }
    Arena& arena() const { return *arena_; }
    int SlotCount() const { return cls_->SlotCount(); }
    const Slot& SlotAt(int i) const { return slots_[i]; }
    Slot& SlotAt(int i) { return slots_[i]; }
    // Slot of a member by name; throws SoapError(Usage) when the class has none.
    int Member(std::string_view name) const;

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
    std::optional<DateTimeValue> DateTimeAt(int slot) const;
    template <class T>
    TArray<T> ArrayAt(int slot) const { return TArray<T>(slots_[slot]); }

    // Writers by member name. Each stores the value (texts copied into the arena,
    // objects by reference) and sets the specified mark.
    void SetString(std::string_view member, TXSString value);
    void SetText(std::string_view member, std::string_view value);
    void SetBoolean(std::string_view member, bool value);
    void SetInteger(std::string_view member, int64_t value);
    void SetDouble(std::string_view member, double value);
    void SetEnum(std::string_view member, std::string_view valueName);
    void SetDateTime(std::string_view member, const DateTimeValue& value);
    void SetObject(std::string_view member, TRemotable* value); // nullptr: no object
    void SetObjects(std::string_view member, const std::vector<TRemotable*>& items);
    void SetTexts(std::string_view member, const std::vector<std::string_view>& items);

    // The class's value of an enumeration member as its name.
    std::string EnumName(int slot) const;

private:
    friend class Arena;
    TRemotable(const TypeInfo* cls, Arena* arena, Slot* slots) : cls_(cls), arena_(arena), slots_(slots) {}
    Slot& Writable(std::string_view member, std::initializer_list<ValueKind> kinds);
    const TypeInfo* cls_;
    Arena* arena_;
    Slot* slots_;
};

// Typed view of an object: nullptr unless `obj` is of class T::kClassName or derived.
template <class T>
const T* As(const TRemotable* obj) {
    if (!obj) return nullptr;
    for (const TypeInfo* t = &obj->Class(); t; t = t->base)
        if (t->name == T::kClassName) return static_cast<const T*>(obj);
    return nullptr;
}

} // namespace kv::soap
