/*
 * Keeps the descriptions of builtin scalar types, registered classes, arrays, enumerations, string
 * types and durations, each owned by the registry and found by name. Registration calls only
 * record names as text. Resolve() then links bases, item types and member types, lays out members
 * base first, works out each member's wire name and namespace, and interns namespaces. It must run
 * before anything reads base, members, slots, itemType or nsRef, since only Resolve sets them. The
 * lookups afterwards map classes to namespace and XML name and back, pick fault classes, and
 * translate enumeration values and renamed members.
 */
#include "TypeRegistry.h"

#include "SoapErrors.h"
#include "SoapXml.h"

#include <functional>
#include <limits>
#include <set>

namespace kv::soap {

// The walk starts at this type itself, so a type derives from itself; after Resolve has cut any
// loop in the base chain, the walk always ends.
bool TypeInfo::DerivesFrom(const TypeInfo* other) const {
    for (const TypeInfo* t = this; t; t = t->base)
        if (t == other) return true;
    return false;
}

// Only the builtin entry counts, so a fault class is one whose chain, itself included, reaches the
// builtin ERemotableException.
bool TypeInfo::IsFaultClass() const {
    for (const TypeInfo* t = this; t; t = t->base)
        if (t->builtin && t->name == "ERemotableException") return true;
    return false;
}

// Searches the laid-out members, inherited ones included, so base members are found under their
// own slots; -1 when no member has the name.
int TypeInfo::SlotOf(std::string_view member) const {
    for (const MemberInfo* m : members)
        if (m->name == member) return m->slot;
    return -1;
}

// Copying form of SettingOf, for values kept longer than the text they were cut from.
std::optional<std::string> ExternalSetting(std::string_view ext, std::string_view key) {
    auto v = SettingOf(ext, key);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// Reads settings from external text of the form [Key="value", Key2="value"]; text without both
// brackets is a plain name and has no settings. Example: for [ExtName="id", Namespace="urn:x"] and
// key Namespace, the ExtName pair is skipped past its closing quote, ", " is skipped, and urn:x is
// returned.
std::optional<std::string_view> SettingOf(std::string_view ext, std::string_view key) {
    if (ext.empty() || ext.front() != '[' || ext.back() != ']') return std::nullopt;
    std::string_view body = ext.substr(1, ext.size() - 2);
    std::size_t pos = 0;
    while (pos < body.size()) {
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == ',')) ++pos;
        std::size_t eq = body.find('=', pos);
        if (eq == std::string_view::npos) break;
        std::string_view k = body.substr(pos, eq - pos);
        // The value must be quoted right after '='; anything else ends the parse and reports the
        // key as missing. A value ends at the next quote, so it cannot contain one.
        if (eq + 1 >= body.size() || body[eq + 1] != '"') break;
        std::size_t close = body.find('"', eq + 2);
        if (close == std::string_view::npos) break;
        if (k == key) return body.substr(eq + 2, close - eq - 2);
        pos = close + 1;
    }
    return std::nullopt;
}

TypeRegistry::TypeRegistry() {
    types_.reserve(2048);
    byName_.reserve(2048);
    classOrder_.reserve(1024);
    using L = std::numeric_limits<int64_t>;
    // Each builtin is bound to its XML Schema type name; integer kinds also carry the bounds a
    // value must fit, stored in minValue and maxValue.
    AddBuiltin("Boolean", ValueKind::Boolean, "boolean");
    AddBuiltin("Byte", ValueKind::Integer, "unsignedByte", 0, 255);
    AddBuiltin("SmallInt", ValueKind::Integer, "short", -32768, 32767);
    AddBuiltin("Word", ValueKind::Integer, "unsignedShort", 0, 65535);
    AddBuiltin("Cardinal", ValueKind::Integer, "unsignedInt", 0, 4294967295LL);
    AddBuiltin("Integer", ValueKind::Integer, "int", -2147483648LL, 2147483647LL);
    AddBuiltin("Int64", ValueKind::Integer, "long", L::min(), L::max());
    AddBuiltin("Double", ValueKind::Double, "double");
    AddBuiltin("string", ValueKind::Text, "string");
    // TXSString shares the schema name "string" with the plain string type but differs in kind.
    AddBuiltin("TXSString", ValueKind::String, "string");
    AddBuiltin("TXSBoolean", ValueKind::NullableBoolean, "boolean");
    AddBuiltin("TXSInteger", ValueKind::NullableInteger, "int", -2147483648LL, 2147483647LL);
    AddBuiltin("TXSLong", ValueKind::NullableInteger, "long", L::min(), L::max());
    AddBuiltin("TXSDecimal", ValueKind::Decimal, "decimal");
    AddBuiltin("TXSDateTime", ValueKind::DateTime, "dateTime");
    AddBuiltin("TXSDuration", ValueKind::Duration, "duration");
    AddBuiltin("TXMLData", ValueKind::XmlData, "schema");
    AddBuiltin("TByteSOAPArray", ValueKind::Bytes, "base64Binary");
    // The three base classes get no namespace or XML name; they exist so that registered classes
    // can name them as bases and so that fault classes can be recognised.
    for (const char* base : {"TRemotable", "ERemotableException", "TSOAPHeader"}) {
        TypeInfo& t = Add(base);
        t.builtin = true;
        t.kind = ValueKind::Object;
        t.classKind = ClassKind::Builtin;
    }
    // From here on the count covers only registration calls made on the built registry.
    registrations_ = 0;
}

// Each type lives behind a unique_ptr, so its address, and the name that byName_'s key views, stay
// put while types_ grows. order_ numbers types in creation order and indexes the laid-out table in
// Resolve.
TypeInfo& TypeRegistry::Add(std::string_view name) {
    auto t = std::make_unique<TypeInfo>();
    t->name = name;
    t->order = order_++;
    TypeInfo& ref = *t;
    types_.push_back(std::move(t));
    byName_.emplace(std::string_view(ref.name), &ref);
    return ref;
}

void TypeRegistry::AddBuiltin(const std::string& name, ValueKind kind, const std::string& xsd, int64_t lo, int64_t hi) {
    TypeInfo& t = Add(name);
    t.builtin = true;
    t.kind = kind;
    t.ns = std::string(kXsdNs);
    t.regName = xsd;
    t.xsdType = xsd;
    t.minValue = lo;
    t.maxValue = hi;
}

// Every call is counted, duplicates too. An existing name, builtin included, returns the first
// entry unchanged and ignores the new namespace, name and base. classOrder_ sets the search order
// of URIToClass and FaultClassFor, so the earliest class with a given namespace and XML name wins.
TypeInfo& TypeRegistry::RegisterXSClass(std::string_view cls, std::string_view ns, std::string_view name,
                                        std::string_view extName, std::string_view base, ClassKind kind) {
    ++registrations_;
    if (auto it = byName_.find(cls); it != byName_.end()) return *it->second; // first one stays
    TypeInfo& t = Add(cls);
    t.ns = ns;
    t.regName = name;
    t.extName = extName;
    t.baseName = base;
    t.classKind = kind;
    t.kind = ValueKind::Object;
    classOrder_.push_back(&t);
    return t;
}

TypeInfo& TypeRegistry::RegisterInfo(std::string_view name, std::string_view ns, std::string_view extName,
                                     ValueKind kind, bool& added) {
    // The caller fills kind-specific fields only when `added` is true, so a duplicate never
    // overwrites what the first registration set.
    ++registrations_;
    added = false;
    if (auto it = byName_.find(name); it != byName_.end()) return *it->second; // the first one stays
    TypeInfo& t = Add(name);
    t.ns = ns;
    t.regName = name;
    t.extName = extName;
    t.kind = kind;
    added = true;
    return t;
}

TypeInfo& TypeRegistry::RegisterArray(std::string_view name, std::string_view ns, std::string_view extName,
                                      std::string_view itemType, std::string_view itemName) {
    bool added;
    TypeInfo& t = RegisterInfo(name, ns, extName, ValueKind::Array, added);
    if (added) {
        t.itemTypeName = itemType;
        t.itemName = itemName;
    }
    return t;
}

TypeInfo& TypeRegistry::RegisterEnum(std::string_view name, std::string_view ns, std::string_view extName) {
    bool added;
    return RegisterInfo(name, ns, extName, ValueKind::Enumeration, added);
}

TypeInfo& TypeRegistry::RegisterStringType(std::string_view name, std::string_view ns) {
    bool added;
    TypeInfo& t = RegisterInfo(name, ns, "", ValueKind::Text, added);
    if (added) t.xsdType = "string";
    return t;
}

TypeInfo& TypeRegistry::RegisterDuration(std::string_view name, std::string_view ns) {
    bool added;
    TypeInfo& t = RegisterInfo(name, ns, "", ValueKind::Duration, added);
    if (added) t.baseName = "TXSDuration";
    return t;
}

void TypeRegistry::AddMember(TypeInfo& cls, std::string_view name, std::string_view type, uint8_t flags) {
    // Members stay unresolved here; their type, owner, slot, wire name and namespace are set by
    // Resolve.
    MemberInfo m;
    m.name = name;
    m.typeName = type;
    m.flags = flags;
    cls.own.push_back(std::move(m));
}

// A value's ordinal is its position, and its wire name starts equal to its name until a rename
// replaces it.
void TypeRegistry::AddEnumValue(TypeInfo& en, std::string_view name) { en.values.push_back({std::string(name), std::string(name)}); }

void TypeRegistry::RegisterExternalPropName(std::string_view type, std::string_view member, std::string_view ext) {
    // Renames are appended. ExternalText takes the first match, so for a member the earliest
    // rename wins, while enumeration values take the latest one.
    ++registrations_;
    auto it = byName_.find(type);
    if (it == byName_.end()) return; // a rename of an unregistered type is dropped
    TypeInfo& t = *it->second;
    t.renames.push_back({std::string(member), std::string(ext)});
    if (t.kind == ValueKind::Enumeration)
        for (auto& v : t.values)
            if (v.name == member) v.xmlName = ext;
}

// Problems are collected rather than thrown, and each pass relies on the ones before it: bases,
// then cycle cutting, item types, layout, members, namespaces and reader flags.
std::vector<RegistryProblem> TypeRegistry::Resolve() {
    std::vector<RegistryProblem> problems;
    auto lookup = [&](std::string_view name) -> TypeInfo* {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    };
    // Bases.
    for (auto& up : types_) {
        TypeInfo& t = *up;
        if (t.builtin || t.baseName.empty()) continue;
        TypeInfo* b = lookup(t.baseName);
        if (!b) {
            problems.push_back({t.name, "unknown base " + t.baseName});
            continue;
        }
        t.base = b;
        // A class whose base is not a class is read and written as that scalar, taking over the
        // base's kind and schema type.
        if (t.IsClass() && !b->IsClass()) {
            // A class derived from a scalar type (Created from TXSDateTime, duration).
            t.kind = b->kind;
            t.xsdType = b->xsdType;
        }
    }
    // Cycles in the base chain would loop forever below: a chain longer than
    // the registry runs in a circle.
    for (auto& up : types_) {
        // Example: with 30 types, a chain needing a 31st step must revisit a type. Clearing that
        // type's base breaks the circle, so DerivesFrom and the recursive layout below terminate.
        std::size_t steps = 0;
        for (const TypeInfo* p = up.get(); p; p = p->base) {
            if (++steps > types_.size()) {
                problems.push_back({up->name, "base chain loops"});
                up->base = nullptr;
                break;
            }
        }
    }
    // Arrays.
    for (auto& up : types_) {
        TypeInfo& t = *up;
        if (t.kind != ValueKind::Array || t.builtin) continue;
        t.itemType = lookup(t.itemTypeName);
        if (!t.itemType) problems.push_back({t.name, "unknown item type " + t.itemTypeName});
    }
    // Member layout, base first.
    std::vector<char> laidOut(static_cast<std::size_t>(order_), 0);
    // Lays out the base before the type itself, so inherited members come first and keep their
    // base slots. Example: base members A and B get slots 0 and 1, and a derived member C gets
    // slot 2. The laidOut flag stops a shared base being laid out twice.
    std::function<void(TypeInfo&)> layout = [&](TypeInfo& t) {
        if (laidOut[static_cast<std::size_t>(t.order)]) return;
        laidOut[static_cast<std::size_t>(t.order)] = 1;
        t.members.clear();
        // Only Object types inherit members, so a class changed to a scalar kind above keeps its
        // own members alone.
        if (t.base && t.kind == ValueKind::Object) {
            layout(*const_cast<TypeInfo*>(t.base));
            t.members = t.base->members;
        }
        for (MemberInfo& m : t.own) {
            m.owner = &t;
            m.slot = static_cast<int>(t.members.size());
            t.members.push_back(&m);
        }
    };
    for (auto& up : types_)
        if (up->kind == ValueKind::Object && up->IsClass()) layout(*up);
    // Members: types and wire names.
    for (auto& up : types_) {
        TypeInfo& t = *up;
        for (MemberInfo& m : t.own) {
            auto where = [&] { return t.name + "." + m.name; };
            // Such members are reported but still resolved, so the rest of their description is
            // filled in.
            if (m.flags & (kUnbounded | kAny))
                problems.push_back({where(), "unbounded and any members are not supported by the reader and writer"});
            m.type = lookup(m.typeName);
            if (!m.type) {
                problems.push_back({where(), "unknown type " + m.typeName});
                continue;
            }
            // The wire name comes from an ExtName setting, else from a plain rename, else from the
            // member's own name.
            std::string_view ext = ExternalText(t, m.name);
            if (auto x = SettingOf(ext, "ExtName")) m.xmlName = *x;
            else if (!ext.empty() && ext.front() != '[') m.xmlName = ext;
            else m.xmlName = m.name;
            // Precedence for the namespace: a reference takes its type's namespace and XML name,
            // overriding any rename; then a Namespace setting; attributes and unqualified members
            // get none; all others get the owner's namespace.
            if (m.flags & kReference) {
                m.ns = m.type->ns;
                m.xmlName = m.type->XmlName();
            } else if (auto n = SettingOf(ext, "Namespace")) {
                m.ns = *n;
            } else if (m.flags & (kAttribute | kUnqualified)) {
                m.ns.clear();
            } else {
                m.ns = t.ns;
            }
            if (m.type->kind == ValueKind::Array) {
                auto item = SettingOf(ext, "ArrayItemName");
                // An ArrayItemName setting wins over the array type's item name; when the two
                // differ it is still used, and the difference is reported.
                m.itemName = item ? std::string(*item) : m.type->itemName;
                if (item && *item != m.type->itemName)
                    problems.push_back({where(), "item name " + std::string(*item) + " differs from " +
                                                     m.type->itemName + " of " + m.type->name});
            }
        }
    }
    // Namespaces interned, so that the reader compares them by pointer.
    const std::string* last = nullptr;
    // insert returns the stored string, the existing one for an equal text, so equal namespaces
    // share one pointer. `last` skips the lookup for a run of identical namespaces.
    auto intern = [&](const std::string& ns) {
        if (!last || *last != ns) last = &*nsPool_.insert(ns).first;
        return last;
    };
    for (auto& up : types_) {
        up->nsRef = intern(up->ns);
        for (MemberInfo& m : up->own) m.nsRef = intern(m.ns);
    }
    // What the reader looks for besides elements.
    for (auto& up : types_) {
        TypeInfo& t = *up;
        // Computed over all laid-out members, so a class inherits these flags from its base's
        // members.
        t.hasAttributeMembers = t.hasTextMember = false;
        for (const MemberInfo* m : t.members) {
            if (m->flags & kAttribute) t.hasAttributeMembers = true;
            if (m->flags & kText) t.hasTextMember = true;
        }
    }
    return problems;
}

const TypeInfo* TypeRegistry::Find(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

const TypeInfo& TypeRegistry::Get(std::string_view name) const {
    const TypeInfo* t = Find(name);
    if (!t) throw SoapError(SoapErrorKind::Usage, "Remotable Type " + std::string(name) + " not registered");
    return *t;
}

std::optional<std::pair<std::string, std::string>> TypeRegistry::ClassToURI(std::string_view cls) const {
    const TypeInfo* t = Find(cls);
    // Builtins have no class mapping, even though they carry the schema namespace.
    if (!t || t->builtin) return std::nullopt;
    return std::make_pair(t->ns, t->XmlName());
}

const TypeInfo* TypeRegistry::URIToClass(std::string_view ns, std::string_view xmlName) const {
    // Linear search in class registration order; the first match wins.
    for (const TypeInfo* t : classOrder_)
        if (t->ns == ns && t->XmlName() == xmlName) return t;
    return nullptr;
}

std::vector<const TypeInfo*> TypeRegistry::Listed(ValueKind kind) const {
    std::vector<const TypeInfo*> out;
    for (const auto& t : types_)
        if (!t->builtin && !t->IsClass() && t->kind == kind) out.push_back(t.get());
    return out;
}

const TypeInfo* TypeRegistry::FaultClassFor(std::string_view ns, std::string_view xmlName) const {
    // Needs both the Fault class kind and ERemotableException on the base chain; a match on one
    // alone is skipped.
    for (const TypeInfo* t : classOrder_)
        if (t->classKind == ClassKind::Fault && t->IsFaultClass() && t->ns == ns && t->XmlName() == xmlName) return t;
    return nullptr;
}

std::string_view TypeRegistry::ExternalText(const TypeInfo& type, std::string_view member) const {
    // The type's own renames are checked before its base's, so a derived rename overrides an
    // inherited one; with none, the member name itself is the external text.
    for (const TypeInfo* t = &type; t; t = t->base)
        for (const Rename& r : t->renames)
            if (r.member == member) return r.external;
    return member;
}

std::string TypeRegistry::GetExternalPropName(const TypeInfo& type, std::string_view member) const {
    return std::string(ExternalText(type, member));
}

std::string TypeRegistry::GetInternalPropName(const TypeInfo& type, std::string_view external) const {
    // Checks only the type's own renames, not its base's, and matches either the whole external
    // text or its ExtName setting.
    for (const Rename& r : type.renames) {
        if (r.external == external) return r.member;
        if (auto x = ExternalSetting(r.external, "ExtName"); x && *x == external) return r.member;
    }
    return std::string(external);
}

std::string TypeRegistry::EnumToText(const TypeInfo& en, int value) const {
    // An out-of-range ordinal yields an empty string.
    if (value < 0 || value >= static_cast<int>(en.values.size())) return {};
    return en.values[static_cast<std::size_t>(value)].xmlName;
}

int TypeRegistry::TextToEnum(const TypeInfo& en, std::string_view text) const {
    // Empty text maps to the first value, or -1 when there are no values. Otherwise a wire name is
    // first turned back into its value name, and the value name is then matched without case.
    // Example: values A and B, with B renamed "bee": "bee" gives B and then 1; "b" matches no wire
    // name, but EqualsNoCase with B still gives 1.
    if (text.empty()) return en.values.empty() ? -1 : 0;
    std::string_view name = text;
    for (const auto& v : en.values)
        if (v.xmlName == text) name = v.name;
    for (std::size_t i = 0; i < en.values.size(); ++i)
        if (EqualsNoCase(en.values[i].name, name)) return static_cast<int>(i);
    return -1;
}

} // namespace kv::soap
