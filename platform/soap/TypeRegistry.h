#pragma once
// The remotable-type registry: every class, array, enumeration and string type
// of a contract with its XML namespace and name, the members of each class in
// wire order, and the member renames. Filled once at start-up (from the
// contract's tables, see ContractTable.h), read-only afterwards, so any thread
// may read it without a lock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv::soap {

// Member flags as the contract writes them.
enum MemberFlag : uint8_t {
    kOptional = 1,
    kUnbounded = 2,
    kNillable = 4,
    kUnqualified = 8,
    kAttribute = 16,
    kText = 32,
    kAny = 64,
    kReference = 128,
};

// How a value is held and travels.
enum class ValueKind : uint8_t {
    Boolean, Integer, Double,  // plain values (Byte .. Int64, Cardinal; Double)
    String,                    // TXSString: nullable text
    Text,                      // guid, FactoryType and the string types: text, never absent
    NullableBoolean,           // TXSBoolean
    NullableInteger,           // TXSInteger, TXSLong
    Decimal,                   // TXSDecimal: nullable, kept as its text
    DateTime,                  // TXSDateTime and classes derived from it: nullable
    Duration,                  // duration: nullable, kept as its text
    XmlData,                   // TXMLData: raw XML fragment
    Bytes,                     // TByteSOAPArray: bytes, Base64 on the wire
    Enumeration,
    Array,
    Object,                    // a contract class
};

enum class ClassKind : uint8_t {
    None,       // not a class
    Type,       // X2 of a complex type X
    Element,    // X for the global element X, derived from X2
    Fault,      // fault class (derives from ERemotableException)
    Single,     // neither pair nor fault
    GeneralException, // the runtime's general exception class bound to an XML name
    Header,     // SOAP header classes and their parts
    Builtin,    // TRemotable, ERemotableException, TSOAPHeader
};

struct TypeInfo;

struct MemberInfo {
    std::string name;       // name in the class
    std::string typeName;   // as the table gives it
    uint8_t flags = 0;
    const TypeInfo* type = nullptr;   // resolved
    const TypeInfo* owner = nullptr;  // declaring class
    int slot = -1;                    // index in the object's slots (base members first)
    // Resolved wire form.
    std::string xmlName;    // element or attribute name
    std::string ns;         // namespace of the element or attribute ("" = none)
    std::string itemName;   // array members: item element name
    const std::string* nsRef = nullptr; // `ns` interned: equal namespaces share one pointer
};

struct Rename {
    std::string member;
    std::string external;   // as registered: plain text or [Key="value", ...]
};

struct EnumValue {
    std::string name;       // identifier in the client
    std::string xmlName;    // text on the wire
};

struct TypeInfo {
    std::string name;       // client name (LNetInfo2, ArrayOfguid, ServerType, TXSString, ...)
    std::string ns;         // XML namespace
    const std::string* nsRef = nullptr; // `ns` interned
    std::string regName;    // name passed at registration
    std::string extName;    // external name ("" = none)
    ValueKind kind = ValueKind::Object;
    int64_t minValue = 0, maxValue = 0; // Integer kinds
    std::string xsdType;    // XML Schema type name for scalars ("int", "string", ...)
    bool builtin = false;
    int order = 0;          // registration order

    // classes
    ClassKind classKind = ClassKind::None;
    std::string baseName;
    const TypeInfo* base = nullptr;
    std::vector<MemberInfo> own;             // own members in declaration order
    std::vector<const MemberInfo*> members;  // base first, then own (resolved)
    std::vector<Rename> renames;
    bool hasAttributeMembers = false;
    bool hasTextMember = false;

    // arrays
    std::string itemTypeName;
    const TypeInfo* itemType = nullptr;
    std::string itemName;

    // enumerations
    std::vector<EnumValue> values;

    const std::string& XmlName() const { return extName.empty() ? regName : extName; }
    bool IsClass() const { return classKind != ClassKind::None; }
    bool DerivesFrom(const TypeInfo* other) const;
    bool IsFaultClass() const; // derives from ERemotableException
    int SlotCount() const { return static_cast<int>(members.size()); }
    // Slot of a member by its name in the class (base chain included); -1 if none.
    int SlotOf(std::string_view member) const;
};

// Problems found when the tables are resolved: a name no registration knows.
struct RegistryProblem {
    std::string where; // e.g. "LDriverFullInfo2.Properties"
    std::string what;  // e.g. "unknown type ArrayOfLResourcePropertyValue"
};

class TypeRegistry {
public:
    TypeRegistry(); // with the built-in scalar types and base classes

    // Class registration (first registration of a class wins).
    TypeInfo& RegisterXSClass(std::string_view cls, std::string_view ns, std::string_view name,
                              std::string_view extName, std::string_view base, ClassKind kind);
    // Arrays, enumerations, string types, duration.
    TypeInfo& RegisterArray(std::string_view name, std::string_view ns, std::string_view extName,
                            std::string_view itemType, std::string_view itemName);
    TypeInfo& RegisterEnum(std::string_view name, std::string_view ns, std::string_view extName);
    TypeInfo& RegisterStringType(std::string_view name, std::string_view ns);
    TypeInfo& RegisterDuration(std::string_view name, std::string_view ns);
    void AddMember(TypeInfo& cls, std::string_view name, std::string_view type, uint8_t flags);
    void AddEnumValue(TypeInfo& en, std::string_view name);
    // Appends a rename to the type's entry; dropped when the type is not registered.
    void RegisterExternalPropName(std::string_view type, std::string_view member, std::string_view ext);

    // Binds every name to its type, lays out the members and checks the tables.
    // Returns what could not be resolved (empty when the tables are sound).
    std::vector<RegistryProblem> Resolve();

    // Lookups.
    const TypeInfo* Find(std::string_view name) const;
    const TypeInfo& Get(std::string_view name) const; // throws SoapError(Usage)
    std::optional<std::pair<std::string, std::string>> ClassToURI(std::string_view cls) const;
    const TypeInfo* URIToClass(std::string_view ns, std::string_view xmlName) const;
    // The fault class of a fault detail element; nullptr when none has that name.
    const TypeInfo* FaultClassFor(std::string_view ns, std::string_view xmlName) const;
    // Registered external text of a member, searching the base chain; the member's
    // own name when none matches.
    std::string GetExternalPropName(const TypeInfo& type, std::string_view member) const;
    std::string_view ExternalText(const TypeInfo& type, std::string_view member) const; // the same, as a view
    // Member name of an external text, in the type's own renames only.
    std::string GetInternalPropName(const TypeInfo& type, std::string_view external) const;
    // Enumeration value <-> text.
    std::string EnumToText(const TypeInfo& en, int value) const;
    // -1 when the text names no value (the reply then fails).
    int TextToEnum(const TypeInfo& en, std::string_view text) const;

    const std::vector<std::unique_ptr<TypeInfo>>& All() const { return types_; }
    // What is registered, in registration order: classes (each with its members
    // in `members`, base first), arrays, enumerations (with their values), string
    // types and durations. Built-in types are not listed.
    const std::vector<const TypeInfo*>& Classes() const { return classOrder_; }
    std::vector<const TypeInfo*> Arrays() const { return Listed(ValueKind::Array); }
    std::vector<const TypeInfo*> Enumerations() const { return Listed(ValueKind::Enumeration); }
    std::vector<const TypeInfo*> StringTypes() const { return Listed(ValueKind::Text); }
    std::vector<const TypeInfo*> Durations() const { return Listed(ValueKind::Duration); }
    int registrations() const { return registrations_; }

private:
    std::vector<const TypeInfo*> Listed(ValueKind kind) const;
    TypeInfo& Add(std::string_view name);
    TypeInfo& RegisterInfo(std::string_view name, std::string_view ns, std::string_view extName, ValueKind kind,
                           bool& added);
    void AddBuiltin(const std::string& name, ValueKind kind, const std::string& xsd, int64_t lo = 0, int64_t hi = 0);
    std::vector<std::unique_ptr<TypeInfo>> types_;
    std::unordered_map<std::string_view, TypeInfo*> byName_; // keys view TypeInfo::name
    std::vector<const TypeInfo*> classOrder_; // class registrations in order
    std::set<std::string, std::less<>> nsPool_;
    int registrations_ = 0;
    int order_ = 0;
};

// Value of a setting in an external text of the form [Key="value", Key2="v"];
// nullopt when the text has no such setting.
std::optional<std::string> ExternalSetting(std::string_view external, std::string_view key);
std::optional<std::string_view> SettingOf(std::string_view external, std::string_view key); // view into `external`

} // namespace kv::soap
