#include "SoapCodec.h"

#include "SoapErrors.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>
#include <sstream>

namespace kv::soap {
namespace {

// ---------------------------------------------------------------- writing

bool IsObjectLike(ValueKind k) {
    switch (k) {
    case ValueKind::String:
    case ValueKind::NullableBoolean:
    case ValueKind::NullableInteger:
    case ValueKind::Decimal:
    case ValueKind::DateTime:
    case ValueKind::Duration:
    case ValueKind::XmlData:
    case ValueKind::Object:
        return true;
    default:
        return false;
    }
}

class Writer {
public:
    explicit Writer(const TypeRegistry& types) : types_(types) {}
    XmlWriter w;

    void Nil() { w.Attribute(kXsiNs, "nil", "true"); }

    // Text of a scalar slot; false when the slot holds no value.
    std::string ScalarText(const Slot& s, const TypeInfo& t) {
        switch (t.kind) {
        case ValueKind::Boolean:
        case ValueKind::NullableBoolean:
            return s.u.i ? "true" : "false";
        case ValueKind::Integer:
        case ValueKind::NullableInteger:
            return std::to_string(s.u.i);
        case ValueKind::Double:
            return FormatDouble(s.u.d);
        case ValueKind::DateTime: {
            DateTimeValue v;
            v.wallMs = s.u.i;
            v.hasZone = s.n != 0;
            v.offsetMinutes = s.aux;
            return FormatDateTime(v);
        }
        case ValueKind::Bytes:
            return Base64Encode(s.Text());
        case ValueKind::Enumeration: {
            std::string text = types_.EnumToText(t, static_cast<int>(s.u.i));
            if (text.empty() && !t.values.empty())
                throw SoapError(SoapErrorKind::Usage, "value " + std::to_string(s.u.i) + " is no " + t.name);
            return text;
        }
        default:
            return std::string(s.Text());
        }
    }

    // One value as element (ns, local). Objects without object, and byte arrays
    // without bytes, go as nil elements.
    void Value(const Slot& s, const TypeInfo& t, std::string_view ns, std::string_view local,
               std::string_view itemName, int depth) {
        if (depth > 64) throw SoapError(SoapErrorKind::Usage, "object graph nested too deeply to be sent");
        bool absent = s.null || (!s.specified && IsObjectLike(t.kind));
        if (t.kind == ValueKind::Bytes && s.n == 0) absent = true;
        if (t.kind == ValueKind::XmlData && !absent && local == "schema" && ns == kXsdNs) {
            w.Raw(s.Text()); // a reference to the schema element: the fragment is that element
            return;
        }
        w.Start(ns, local);
        if (absent) {
            Nil();
            w.End();
            return;
        }
        switch (t.kind) {
        case ValueKind::Object:
            Members(*s.u.obj, depth + 1);
            break;
        case ValueKind::Array: {
            const TypeInfo* item = t.itemType;
            if (!item) throw SoapError(SoapErrorKind::Usage, "Remotable Type " + t.itemTypeName + " not registered");
            for (uint32_t i = 0; i < s.n; ++i) {
                Slot itemSlot = s.u.items[i];
                itemSlot.specified = 1;
                Value(itemSlot, *item, t.ns, itemName.empty() ? std::string_view(t.itemName) : itemName,
                      std::string_view(), depth + 1);
            }
            break;
        }
        case ValueKind::XmlData:
            w.Raw(s.Text());
            break;
        default:
            w.Text(ScalarText(s, t));
        }
        w.End();
    }

    // The members of an object inside its already started element.
    void Members(const TRemotable& obj, int depth) {
        const TypeInfo& cls = obj.Class();
        for (const MemberInfo* m : cls.members) {
            const Slot& s = obj.SlotAt(m->slot);
            if (!m->type) throw SoapError(SoapErrorKind::Usage, "Remotable Type " + m->typeName + " not registered");
            if (!(m->flags & kAttribute)) continue;
            if ((m->flags & kOptional) && !s.specified) continue;
            if (s.null) continue;
            w.Attribute(m->ns, m->xmlName, ScalarText(s, *m->type));
        }
        for (const MemberInfo* m : cls.members) {
            if (m->flags & kAttribute) continue;
            const Slot& s = obj.SlotAt(m->slot);
            if ((m->flags & kOptional) && !s.specified) continue;
            if (m->flags & kText) {
                if (!s.null) w.Text(ScalarText(s, *m->type));
                continue;
            }
            Value(s, *m->type, m->ns, m->xmlName, m->itemName, depth);
        }
    }

    void Object(const TRemotable& obj) {
        const TypeInfo& cls = obj.Class();
        w.Start(cls.ns, cls.XmlName());
        Members(obj, 0);
        w.End();
    }

private:
    const TypeRegistry& types_;
};

// ---------------------------------------------------------------- reading

std::string SizeText(std::size_t bytes) {
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

class Reader {
public:
    Reader(const TypeRegistry& types, Arena& arena, const ReadLimits& limits)
        : types_(types), arena_(arena), limits_(limits), arenaStart_(arena.bytesAllocated()) {}
    NsScope ns;

    // Called after each allocation of the read: the objects of one answer stay bounded.
    void Spent() {
        if (arena_.bytesAllocated() - arenaStart_ > limits_.maxObjectBytes)
            throw SoapError(SoapErrorKind::Protocol, "the answer holds more data than the reader takes (more than " +
                                                         SizeText(limits_.maxObjectBytes) + " of objects)");
    }

    bool IsNil(const pugi::xml_node& e) { return IsNil(e.first_attribute()); }
    // The same, given the element's first attribute.
    bool IsNil(pugi::xml_attribute first) {
        for (pugi::xml_attribute a = first; a; a = a.next_attribute()) {
            // The local name (after the first colon) must be "nil": mostly
            // told by the length and the last letter.
            const char* raw = a.name();
            // The name the last xsi:nil had, in the same scope: xsi:nil again.
            bool xsiNil = IsKnown(raw, lastNil_);
            if (!xsiNil) {
                const std::string_view n(raw);
                if (n.size() < 3 || n.back() != 'l' || LocalName(n) != "nil") continue;
                auto q = ns.AttributeName(a);
                xsiNil = q && q->ns == kXsiNs;
                if (xsiNil) lastNil_ = RawName{raw, n.size(), ns.Scope()};
            }
            if (xsiNil) {
                std::string_view v = a.value();
                return v == "true" || v == "1";
            }
        }
        return false;
    }

    // The bytes of the parsed document, when it was parsed in place: element
    // names that lie in it can be compared a word at a time.
    void SetDocument(const char* data, std::size_t size) {
        docLo_ = reinterpret_cast<std::uintptr_t>(data);
        docSize_ = size;
        docKept_ = arena_.Owns(std::string_view(data, size));
    }
    void ShareDocument(const Reader& other) {
        docLo_ = other.docLo_;
        docSize_ = other.docSize_;
        docKept_ = other.docKept_ && &other.arena_ == &arena_;
    }
    // Arena::Keep(), without asking the arena for a text of the document it owns.
    std::string_view Keep(std::string_view text) {
        if (docKept_ && !text.empty() && reinterpret_cast<std::uintptr_t>(text.data()) - docLo_ < docSize_ &&
            text.size() <= docSize_ - (reinterpret_cast<std::uintptr_t>(text.data()) - docLo_))
            return text;
        return arena_.Keep(text);
    }

    // Pushes the declarations of `c` and notes an xsi:nil attribute (most
    // elements have no attributes); Leave() pops them again.
    struct Entered {
        std::size_t mark;
        bool nil;
        bool pushed;
    };
    Entered Enter(const pugi::xml_node& c) {
        const pugi::xml_attribute first = c.first_attribute();
        if (!first) return Entered{0, false, false};
        return Entered{ns.Push(first), IsNil(first), true};
    }
    void Leave(const Entered& en) {
        if (en.pushed) ns.Pop(en.mark);
    }

    // An element name as it stood in the document ("a:Id") when it resolved
    // and matched, and the bindings it was resolved under: while these are in
    // scope, the same name resolves the same way and matches the same.
    struct RawName {
        const char* text = nullptr; // NUL-terminated
        std::size_t size = 0;
        uint64_t scope = 0; // NsScope::Scope(); 0 for none
    };

    // Resolves the element name `raw`; `size` receives its length.
    std::optional<QName> Resolve(const char* raw, std::size_t& size) {
        std::string_view name(raw);
        size = name.size();
        return ns.ElementName(name);
    }

    // Is the element name `raw` (NUL-terminated) the name `known` noted in
    // the current scope?
    bool IsKnown(const char* raw, const RawName& known) const {
        if (known.scope != ns.Scope()) return false;
        const std::size_t n = known.size + 1; // with the terminating NUL
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw) - docLo_; // huge when before the document
        if (at < docSize_ && n <= docSize_ - at)
            return SameBytes(raw, known.text, n); // `known` has its NUL at n - 1, so `raw` ends there too
        for (std::size_t i = 0; i < known.size; ++i)
            if (raw[i] != known.text[i]) return false;
        return raw[known.size] == 0;
    }

    static uint64_t Load8(const char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static uint32_t Load4(const char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    // n >= 1 bytes readable at both.
    static bool SameBytes(const char* a, const char* b, std::size_t n) {
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8)
                if (Load8(a + i) != Load8(b + i)) return false;
            return Load8(a + n - 8) == Load8(b + n - 8);
        }
        if (n >= 4) return Load4(a) == Load4(b) && Load4(a + n - 4) == Load4(b + n - 4);
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    // The raw names noted for the members of `cls`, one per entry of cls.members.
    RawName* KnownNames(const TypeInfo& cls) {
        const auto k = static_cast<std::size_t>(cls.order);
        if (k >= known_.size()) known_.resize(k + 1);
        KnownMembers& km = known_[k];
        if (km.cls != &cls) {
            km.cls = &cls;
            km.names.assign(cls.members.size(), RawName());
        }
        return km.names.data();
    }

    // Same namespace text? Namespace views of the document repeat the same
    // pointer for every element in a declaration's scope, so remember the last
    // pair found equal.
    bool SameNs(std::string_view doc, const std::string* reg) {
        if (lastRegNs_ && doc.data() == lastDocNs_.data() && doc.size() == lastDocNs_.size()) return reg == lastRegNs_;
        if (doc != *reg) return false;
        lastDocNs_ = doc;
        lastRegNs_ = reg;
        return true;
    }

    [[noreturn]] void Invalid(std::string_view text) {
        throw SoapError(SoapErrorKind::Conversion, "Invalid property element: " + std::string(text));
    }

    void Scalar(std::string_view text, const TypeInfo& t, Slot& out) {
        switch (t.kind) {
        case ValueKind::Boolean:
        case ValueKind::NullableBoolean: {
            auto b = ParseBoolean(text);
            if (!b) Invalid(text);
            out.u.i = *b ? 1 : 0;
            break;
        }
        case ValueKind::Integer:
        case ValueKind::NullableInteger: {
            auto v = ParseInteger(text, t.minValue, t.maxValue);
            if (!v) {
                auto u = t.maxValue > 0 && t.minValue == 0 ? ParseUnsigned(text, uint64_t(t.maxValue)) : std::nullopt;
                if (!u) Invalid(text);
                v = static_cast<int64_t>(*u);
            }
            out.u.i = *v;
            break;
        }
        case ValueKind::Double: {
            auto d = ParseDouble(text);
            if (!d) Invalid(text);
            out.u.d = *d;
            break;
        }
        case ValueKind::DateTime: {
            DateTimeInto(text, out);
            break;
        }
        case ValueKind::Bytes: {
            auto b = Base64Decode(text);
            if (!b) Invalid(text);
            std::string_view kept = arena_.Copy(*b);
            Spent();
            out.u.text = kept.data();
            out.n = static_cast<uint32_t>(kept.size());
            break;
        }
        case ValueKind::Enumeration: {
            int v = types_.TextToEnum(t, text);
            if (v < 0) Invalid(text);
            out.u.i = v;
            break;
        }
        default: {
            std::string_view kept = arena_.Keep(text);
            out.u.text = kept.data();
            out.n = static_cast<uint32_t>(kept.size());
        }
        }
    }

    void DateTimeInto(std::string_view text, Slot& out) {
            auto d = ParseDateTime(text);
            if (!d) Invalid(text);
            out.u.i = d->wallMs;
            out.n = d->hasZone ? 1 : 0;
            out.aux = d->offsetMinutes;
    }

    // Reads element `e` (its namespace bindings already pushed) as a value of `t`.
    void Value(const pugi::xml_node& e, const TypeInfo& t, std::string_view itemName, Slot& out, int depth) {
        Value(e, t, itemName, out, depth, e.first_attribute() && IsNil(e));
    }

    [[noreturn]] void TooDeep() {
        throw SoapError(SoapErrorKind::Protocol,
                        "the answer is nested more than " + std::to_string(limits_.maxDepth) + " levels deep");
    }

    static bool IsScalar(ValueKind k) { return k != ValueKind::Object && k != ValueKind::Array && k != ValueKind::XmlData; }

    // Starts `out` as a value that arrived; true when it arrived as nil.
    bool Begin(Slot& out, int depth, bool nil) {
        if (depth > limits_.maxDepth) TooDeep();
        out = Slot();
        out.specified = 1;
        out.null = nil ? 1 : 0;
        return nil;
    }

    // Value() of an element of a scalar type (IsScalar()).
    void ScalarValue(const pugi::xml_node& e, const TypeInfo& t, Slot& out, int depth, bool nil) {
        if (Begin(out, depth, nil)) return;
        const std::string_view text = Text(e);
        switch (t.kind) {
        case ValueKind::String:
        case ValueKind::Text: {
            const std::string_view kept = Keep(text);
            out.u.text = kept.data();
            out.n = static_cast<uint32_t>(kept.size());
            return;
        }
        case ValueKind::DateTime: {
            DateTimeInto(text, out);
            return;
        }
        case ValueKind::Enumeration: {
            // Mostly the same few values over and over: the last one read of this type.
            if (&t == lastEnum_ && text == lastEnumText_) {
                out.u.i = lastEnumValue_;
                return;
            }
            const int v = types_.TextToEnum(t, text);
            if (v < 0) Invalid(text);
            out.u.i = v;
            if (text.data() != scratch_.data()) { // a view of the parsed tree, there for the whole read
                lastEnum_ = &t;
                lastEnumText_ = text;
                lastEnumValue_ = v;
            }
            return;
        }
        case ValueKind::Boolean:
            if (text == "true" || text == "false") { // else as ParseBoolean() takes it
                out.u.i = text[0] == 't';
                return;
            }
            Scalar(text, t, out);
            return;
        default:
            Scalar(text, t, out);
        }
    }

    void Value(const pugi::xml_node& e, const TypeInfo& t, std::string_view itemName, Slot& out, int depth, bool nil) {
        if (Begin(out, depth, nil)) return;
        switch (t.kind) {
        case ValueKind::Object:
            out.u.obj = Object(e, t, depth);
            return;
        case ValueKind::Array:
            Array(e, t, itemName.empty() ? std::string_view(t.itemName) : itemName, out, depth);
            return;
        case ValueKind::XmlData: {
            std::ostringstream os;
            auto q = ns.ElementName(e);
            if (q && q->ns == kXsdNs && q->local == "schema") {
                // A reference to the schema element: the fragment is that element
                // whole, with the declarations in scope that it may use, so that it
                // stands on its own and is written back well-formed.
                pugi::xml_document copy;
                pugi::xml_node root = copy.append_copy(e);
                const auto& in = ns.Bindings();
                for (std::size_t i = in.size(); i-- > 0;) {
                    std::string attr = in[i].first.empty() ? "xmlns" : "xmlns:" + std::string(in[i].first);
                    if (!root.attribute(attr.c_str())) root.append_attribute(attr.c_str()) = std::string(in[i].second).c_str();
                }
                root.print(os, "", pugi::format_raw);
            } else {
                for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
                    c.print(os, "", pugi::format_raw);
            }
            std::string_view kept = arena_.Copy(os.str());
            Spent();
            out.u.text = kept.data();
            out.n = static_cast<uint32_t>(kept.size());
            return;
        }
        default:
            Scalar(Text(e), t, out);
        }
    }

    // The text of a scalar element: mostly one piece, kept in the element itself.
    std::string_view Text(const pugi::xml_node& e) {
        if (!e.first_child()) {
            const char* v = e.value();
            return std::string_view(v, std::strlen(v));
        }
        return ElementText(e, scratch_);
    }

    void Array(const pugi::xml_node& e, const TypeInfo& t, std::string_view itemName, Slot& out, int depth) {
        const TypeInfo* item = t.itemType;
        if (!item) throw SoapError(SoapErrorKind::Usage, "Remotable Type " + t.itemTypeName + " not registered");
        // The items gather on a stack shared by all arrays of the read (an
        // array's items are complete before its parent's next item starts);
        // the array then gets slots for them alone, not for the texts and
        // other elements among them.
        const std::size_t base = items_.size();
        RawName known; // the items' name once one was found
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            Entered en = Enter(c);
            const char* raw = c.name();
            bool isItem = IsKnown(raw, known);
            if (!isItem) {
                std::size_t size = 0;
                auto q = Resolve(raw, size);
                isItem = q && q->local == itemName && SameNs(q->ns, t.nsRef);
                if (isItem) known = RawName{raw, size, ns.Scope()};
            }
            if (isItem) {
                Slot s;
                Value(c, *item, std::string_view(), s, depth + 1, en.nil);
                items_.push_back(s);
            }
            Leave(en);
        }
        const std::size_t n = items_.size() - base;
        out.u.items = arena_.NewSlots(n);
        if (n) std::memcpy(static_cast<void*>(out.u.items), items_.data() + base, n * sizeof(Slot));
        out.n = static_cast<uint32_t>(n);
        out.aux = static_cast<int16_t>(t.order); // the array type, as MakeArrays marks its items
        items_.resize(base);
        Spent();
    }

    // The member an element stands for: by XML name and namespace (the declaring
    // class's, or the object's class's for inherited members). Members mostly
    // arrive in their order, so the search starts after the last one found.
    const MemberInfo* Match(const TypeInfo& cls, const QName& q, std::size_t& hint, bool attribute) {
        const auto& ms = cls.members;
        const std::size_t n = ms.size();
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t i = hint + k;
            if (i >= n) i -= n;
            const MemberInfo* m = ms[i];
            if (((m->flags & kAttribute) != 0) != attribute || !m->type) continue;
            const std::string& x = m->xmlName;
            if (x.size() != q.local.size() || x.empty() || x[0] != q.local[0] ||
                std::memcmp(x.data(), q.local.data(), x.size()) != 0)
                continue;
            if (SameNs(q.ns, m->nsRef) || (!attribute && !(m->flags & kReference) && SameNs(q.ns, cls.nsRef))) {
                hint = i + 1;
                return m;
            }
        }
        return nullptr;
    }

    TRemotable* Object(const pugi::xml_node& e, const TypeInfo& cls, int depth) {
        TRemotable* obj = arena_.NewObject(cls);
        Spent();
        if (cls.hasAttributeMembers) {
            for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
                std::string_view n = a.name();
                if (n.substr(0, 5) == "xmlns" && (n.size() == 5 || n[5] == ':')) continue;
                auto q = ns.AttributeName(a);
                std::size_t hint = 0;
                const MemberInfo* m = q ? Match(cls, *q, hint, true) : nullptr;
                if (!m) continue;
                Slot& s = obj->SlotAt(m->slot);
                s = Slot();
                s.specified = 1;
                Scalar(a.value(), *m->type, s);
            }
        }
        if (cls.hasTextMember) {
            for (const MemberInfo* m : cls.members) {
                if (!(m->flags & kText)) continue;
                Slot& s = obj->SlotAt(m->slot);
                s = Slot();
                s.specified = 1;
                Scalar(ElementText(e, scratch_), *m->type, s);
            }
        }
        const auto& ms = cls.members;
        const std::size_t n = ms.size();
        if (n == 0) return obj;
        RawName* known = KnownNames(cls);
        std::size_t hint = 0;
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            Entered en = Enter(c);
            const char* raw = c.name();
            const MemberInfo* m = nullptr;
            if (*raw) { // text nodes have no name and match no member
                // Mostly the member after the last one found, under the name
                // it arrived with in an earlier object: the one Match() would
                // try first.
                const std::size_t i = hint < n ? hint : 0;
                if (IsKnown(raw, known[i])) {
                    m = ms[i];
                    hint = i + 1;
                } else {
                    std::size_t size = 0;
                    if (auto q = Resolve(raw, size)) m = Match(cls, *q, hint, false);
                    if (m) known[hint - 1] = RawName{raw, size, ns.Scope()};
                }
            }
            if (m) {
                const TypeInfo& mt = *m->type;
                if (IsScalar(mt.kind)) ScalarValue(c, mt, obj->SlotAt(m->slot), depth + 1, en.nil);
                else Value(c, mt, m->itemName, obj->SlotAt(m->slot), depth + 1, en.nil);
            }
            Leave(en);
        }
        return obj;
    }

private:
    const TypeRegistry& types_;
    Arena& arena_;
    ReadLimits limits_;
    std::size_t arenaStart_;
    std::vector<Slot> items_;
    std::string scratch_;
    std::string_view lastDocNs_;
    const std::string* lastRegNs_ = nullptr;
    std::uintptr_t docLo_ = 0;
    std::size_t docSize_ = 0;
    bool docKept_ = false; // the document lies in a buffer of arena_
    RawName lastNil_; // the name of the last xsi:nil attribute
    const TypeInfo* lastEnum_ = nullptr;
    std::string_view lastEnumText_; // in the parsed tree
    int lastEnumValue_ = 0;
    struct KnownMembers {
        const TypeInfo* cls = nullptr;
        std::vector<RawName> names;
    };
    std::vector<KnownMembers> known_; // by TypeInfo::order
};

constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single;

// pugixml takes its memory through one pair of process-wide functions. The
// reader puts a pair in front of whatever pair is in place, which passes every
// request on and, while one of the reader's own parses runs on this thread,
// charges it to that parse: a tree that would outgrow ReadLimits::maxTreeBytes
// fails to load instead of taking the memory. pugixml asks for pages of some
// KiB, so this costs nothing measurable.
struct TreeBudget {
    std::size_t left;
    bool exceeded = false;
};
thread_local TreeBudget* tTreeBudget = nullptr;
pugi::allocation_function gNextAllocate = nullptr;
pugi::deallocation_function gNextDeallocate = nullptr;

void* BudgetedAllocate(std::size_t bytes) {
    if (TreeBudget* b = tTreeBudget) {
        if (bytes > b->left) {
            b->exceeded = true;
            return nullptr;
        }
        b->left -= bytes;
    }
    return gNextAllocate(bytes);
}

void BudgetedDeallocate(void* p) { gNextDeallocate(p); }

// Parses `data` in place into `doc` within the tree budget of `limits`.
pugi::xml_parse_result ParseBounded(pugi::xml_document& doc, char* data, std::size_t size, const ReadLimits& limits,
                                    long httpStatus) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        gNextAllocate = pugi::get_memory_allocation_function();
        gNextDeallocate = pugi::get_memory_deallocation_function();
        pugi::set_memory_management_functions(BudgetedAllocate, BudgetedDeallocate);
    });
    TreeBudget budget{limits.maxTreeBytes};
    struct Charged {
        explicit Charged(TreeBudget* b) { tTreeBudget = b; }
        ~Charged() { tTreeBudget = nullptr; }
    };
    pugi::xml_parse_result parsed;
    {
        Charged charged(&budget);
        parsed = doc.load_buffer_inplace(data, size, kParseFlags, pugi::encoding_auto);
    }
    if (budget.exceeded)
        throw SoapError(SoapErrorKind::Protocol,
                        "the answer has more XML nodes than the reader takes (more than " +
                            SizeText(limits.maxTreeBytes) + " of XML tree)",
                        httpStatus);
    return parsed;
}

std::string Clip(std::string s, std::size_t max = 400) {
    if (s.size() > max) {
        s.resize(max);
        s += "...";
    }
    return s;
}

std::string Masked(std::string text, const SecretMask& mask) { return mask ? mask(text) : text; }

std::string ElementXml(const pugi::xml_node& e, const SecretMask& mask) {
    std::ostringstream os;
    e.print(os, "", pugi::format_raw);
    std::string xml = os.str();
    xml.resize(std::min<std::size_t>(xml.size(), 4096));
    return Masked(Clip(Masked(std::move(xml), mask)), mask);
}

// A short readable text of a non-SOAP answer (an HTML error page's title, ...).
std::string Snippet(const char* data, std::size_t size) {
    std::string_view s(data, size);
    auto t = s.find("<title>");
    if (t != std::string_view::npos) {
        auto e = s.find("</title>", t);
        if (e != std::string_view::npos) return Clip(std::string(s.substr(t + 7, e - t - 7)), 200);
    }
    std::string out;
    bool tag = false;
    for (char c : s.substr(0, 4000)) {
        if (c == '<') tag = true;
        else if (c == '>') {
            tag = false;
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (!tag) {
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
            if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
            if (static_cast<unsigned char>(c) >= 0x20) out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return Clip(out, 200);
}

bool Success(long status) { return status >= 200 && status <= 299; }

// "the server answered HTTP 503 (text/html)".
std::string Answered(long status, const std::string& contentType) {
    std::string text = "the server answered HTTP " + std::to_string(status);
    if (!contentType.empty()) text += " (" + contentType + ")";
    return text;
}

// An answer with a status outside 2xx that is no SOAP fault.
[[noreturn]] void HttpFailure(long status, const std::string& contentType, const std::string& what,
                              const SecretMask& mask) {
    throw SoapError(SoapErrorKind::Http, Masked(Answered(status, contentType) + " " + what, mask), status);
}

// `head` is the start of the answer as it came. The secrets are masked in it
// before the snippet strips its tags and cuts it short (either could break a
// password up beyond recognition), and in the finished text again.
[[noreturn]] void NotSoap(long status, const std::string& contentType, std::string head, const std::string& why,
                          const SecretMask& mask) {
    head = Masked(std::move(head), mask);
    std::string snippet = Snippet(head.data(), head.size());
    if (status != 200) {
        std::string text = Answered(status, contentType) + " without a SOAP envelope";
        if (!snippet.empty()) text += ": " + snippet;
        throw SoapError(SoapErrorKind::Http, Masked(text, mask), status);
    }
    throw SoapError(SoapErrorKind::Protocol, Masked(why + (snippet.empty() ? "" : ": " + snippet), mask), status);
}

[[noreturn]] void RaiseFault(const TypeRegistry& types, Reader& outer, const pugi::xml_node& fault, long status,
                             const ReadLimits& limits) {
    std::string code, text, actor;
    pugi::xml_node detail;
    std::string scratch;
    for (pugi::xml_node c = fault.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view local = LocalName(c.name());
        if (local == "faultcode") code = std::string(ElementText(c, scratch));
        else if (local == "faultstring") text = std::string(ElementText(c, scratch));
        else if (local == "faultactor") actor = std::string(ElementText(c, scratch));
        else if (local == "detail") detail = c;
    }
    if (text.empty()) text = code.empty() ? "SOAP fault without text" : code;
    ERemotableException ex(text, code, actor, status);
    if (detail) {
        std::size_t mark = outer.ns.Push(detail);
        for (pugi::xml_node d = detail.first_child(); d; d = d.next_sibling()) {
            if (d.type() != pugi::node_element) continue;
            std::size_t m2 = outer.ns.Push(d);
            auto q = outer.ns.ElementName(d);
            const TypeInfo* cls = q ? types.FaultClassFor(q->ns, q->local) : nullptr;
            if (cls) {
                auto arena = std::make_shared<Arena>();
                Reader r(types, *arena, limits);
                r.ns = outer.ns;
                r.ShareDocument(outer);
                Slot s;
                r.Value(d, *cls, std::string_view(), s, 0);
                ex.SetDetail(arena, s.u.obj);
            }
            outer.ns.Pop(m2);
            break;
        }
        outer.ns.Pop(mark);
    }
    throw ex;
}

pugi::xml_node FirstElement(const pugi::xml_node& parent) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return c;
    return pugi::xml_node();
}

} // namespace

std::string WriteRequest(const TypeRegistry& types, const OperationInfo& op, std::span<const Slot> args,
                         std::span<const TRemotable* const> headers) {
    if (args.size() != op.params.size())
        throw SoapError(SoapErrorKind::Usage, op.name + " takes " + std::to_string(op.params.size()) +
                                                  " parameters, given " + std::to_string(args.size()));
    // Every argument suits its parameter before anything is written: a value of
    // another form would be read as what it is not.
    for (std::size_t i = 0; i < op.params.size(); ++i) {
        const ParamInfo& p = op.params[i];
        if (!p.type) throw SoapError(SoapErrorKind::Usage, "Remotable Type " + p.typeName + " not registered");
        try {
            CheckValue(*p.type, args[i]);
        } catch (const SoapError& e) {
            throw SoapError(e.kind(), op.name + ", parameter " + p.name + ": " + e.what());
        }
    }
    Writer wr(types);
    XmlWriter& w = wr.w;
    w.Declaration();
    w.DeclareAtRoot(true);
    w.Start(kSoapEnvelopeNs, "Envelope");
    w.Declare(kXsdNs);
    w.Declare(kXsiNs);
    if (!headers.empty()) {
        w.Start(kSoapEnvelopeNs, "Header");
        for (const TRemotable* h : headers)
            if (h) wr.Object(*h);
        w.End();
    }
    w.Start(kSoapEnvelopeNs, "Body");
    const std::string& ns = op.iface->ns;
    w.Start(ns, op.name);
    for (std::size_t i = 0; i < op.params.size(); ++i) {
        const ParamInfo& p = op.params[i];
        if (!p.type) throw SoapError(SoapErrorKind::Usage, "Remotable Type " + p.typeName + " not registered");
        Slot s = args[i];
        if (!IsObjectLike(p.type->kind) && p.type->kind != ValueKind::Array) s.specified = 1;
        if (p.type->kind == ValueKind::Array && !s.specified) s.specified = 1; // no items
        // Class members and array items are qualified with the parameter's type namespace.
        wr.Value(s, *p.type, ns, p.name, p.itemName, 0);
    }
    w.End(); // operation
    w.End(); // Body
    w.End(); // Envelope
    return w.Take();
}

std::string WriteObjectXml(const TypeRegistry& types, const TRemotable& obj) {
    Writer wr(types);
    wr.w.DeclareAtRoot(true);
    wr.Object(obj);
    return wr.w.Take();
}

Slot ReadResponse(const TypeRegistry& types, const OperationInfo& op, Arena& arena, char* body, std::size_t size,
                  long httpStatus, const std::string& contentType, const ReadLimits& limits,
                  const SecretMask& mask) {
    // In-place parsing changes the bytes; keep the start for error texts.
    const std::string head(body, std::min<std::size_t>(size, 4096));
    pugi::xml_document doc;
    pugi::xml_parse_result parsed;
    try {
        parsed = ParseBounded(doc, body, size, limits, httpStatus);
    } catch (const SoapError& e) {
        if (Success(httpStatus)) throw;
        HttpFailure(httpStatus, contentType, std::string("with an answer too large to read: ") + e.what(), mask);
    }
    if (!parsed) {
        if (size == 0) NotSoap(httpStatus, contentType, std::string(), "the server sent an empty answer", mask);
        NotSoap(httpStatus, contentType, head,
                std::string("the answer is no well-formed XML (") + parsed.description() + " at byte " +
                    std::to_string(parsed.offset) + ")",
                mask);
    }
    Reader rd(types, arena, limits);
    rd.SetDocument(body, size);
    pugi::xml_node env = doc.document_element();
    rd.ns.Push(env);
    auto q = rd.ns.ElementName(env);
    if (!q || q->ns != kSoapEnvelopeNs || q->local != "Envelope")
        NotSoap(httpStatus, contentType, head, "the answer is no SOAP envelope (" + Clip(env.name(), 100) + ")",
                mask);
    pugi::xml_node bodyEl;
    for (pugi::xml_node c = env.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::size_t mark = rd.ns.Push(c);
        auto cq = rd.ns.ElementName(c);
        if (cq && cq->ns == kSoapEnvelopeNs && cq->local == "Body") {
            bodyEl = c;
            break; // keep its bindings pushed
        }
        rd.ns.Pop(mark);
    }
    if (!bodyEl) {
        if (!Success(httpStatus)) HttpFailure(httpStatus, contentType, "with a SOAP envelope without Body", mask);
        throw SoapError(SoapErrorKind::Protocol, "the SOAP envelope of the answer has no Body", httpStatus);
    }
    pugi::xml_node first = FirstElement(bodyEl);
    if (!first) {
        if (!Success(httpStatus)) HttpFailure(httpStatus, contentType, "with an empty SOAP Body", mask);
        return Slot(); // empty Body: the empty value of the result
    }
    rd.ns.Push(first);
    auto fq = rd.ns.ElementName(first);
    if (fq && fq->ns == kSoapEnvelopeNs && fq->local == "Fault") RaiseFault(types, rd, first, httpStatus, limits);
    // A failure status with anything but a fault is no answer to read.
    if (!Success(httpStatus))
        HttpFailure(httpStatus, contentType,
                    "with a SOAP answer that is no fault (" + Clip(std::string(LocalName(first.name())), 100) + ")",
                    mask);
    if (!op.function) return Slot();
    const ParamInfo& res = op.result;
    if (!res.type) throw SoapError(SoapErrorKind::Usage, "Remotable Type " + res.typeName + " not registered");
    for (pugi::xml_node c = first.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (!EqualsNoCase(LocalName(c.name()), res.name)) continue;
        std::size_t mark = rd.ns.Push(c);
        Slot out;
        rd.Value(c, *res.type, res.itemName, out, 1);
        rd.ns.Pop(mark);
        return out;
    }
    if (res.type->kind == ValueKind::Object) return Slot(); // no object
    throw SoapError(SoapErrorKind::MissingResult,
                    "No element matching the return of " + op.name + " found in the response: " + ElementXml(first, mask),
                    httpStatus);
}

TRemotable* ReadObjectXml(const TypeRegistry& types, const TypeInfo& cls, Arena& arena, char* xml, std::size_t size,
                          const ReadLimits& limits) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = ParseBounded(doc, xml, size, limits, 0);
    if (!parsed)
        throw SoapError(SoapErrorKind::Protocol, std::string("no well-formed XML: ") + parsed.description());
    Reader rd(types, arena, limits);
    rd.SetDocument(xml, size);
    pugi::xml_node e = doc.document_element();
    rd.ns.Push(e);
    Slot s;
    rd.Value(e, cls, std::string_view(), s, 0);
    return s.null ? nullptr : s.u.obj;
}

} // namespace kv::soap
