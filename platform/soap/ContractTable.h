#pragma once
// Row format of a contract held as data. A contract is two constant tables:
//
// Type rows, in registration order, grouped by namespace:
//   NamespaceRow("clr:Some.Clr.Namespace")        following rows register there
//   TypeClassRow("LNetInfo2", "LNetInfo")          type class X2 of XML type X (base TRemotable)
//   TypeClassRow("Violator2", "Violator", "Absent2")
//   MemberRow("GatewayUrl", "TXSString", kOptional | kNillable)
//   MemberRow("Name_", "TXSString", kOptional | kNillable, R"([ExtName="Name"])")   with rename
//   ElementClassRow("LNetInfo", "LNetInfo2")       element class, adds nothing
//   FaultClassRow("SocketException")               derives from ERemotableException
//   SingleClassRow("KeyValueOfstringstring")       neither pair nor fault
//   GeneralExceptionRow("Exception")               binds the runtime's exception class
//   HeaderClassRow("Security", "TSOAPHeader")
//   ArrayRow("ArrayOfLNetInfo", "LNetInfo2", "LNetInfo")
//   EnumRow("ServerType"), ValueRow("DeviceServer"), ValueRow("Name_", "Name")
//   StringTypeRow("guid"), DurationRow("duration")
//
// Operation rows, interface by interface:
//   InterfaceRow("IDAdevovoService", "service", 232)   name, namespace token, operations in all
//   ActionRow(1, 226, "{service}/ILDataService/{op}")   SOAPAction of positions 1..226
//   OperationRow(99, "GetVariable", "VariableInfo2")    position, name, result type ("" = procedure)
//   ParamRow("name", "TXSString")                       wire name and type, default descriptor
//   ParamRow("workplaceModuleId", "TXSString", kNilDefault, "ser")   with overrides
//
// Namespace tokens: "clr:N" is the data-contract namespace of CLR namespace N;
// other tokens are looked up in the token map given to the loader, and may also
// appear as "{token}" inside action patterns.
//
// Adding the rest of a contract is adding rows: the loader and the generic
// reader and writer need no change. LoadContract resolves every name a row
// uses and reports what does not resolve, and counts what was loaded so that a
// test can hold the counts against the contract's totals.
#include "Invocation.h"
#include "TypeRegistry.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kv::soap {

inline constexpr std::string_view kDataContractPrefix = "http://schemas.datacontract.org/2004/07/";

enum class RowKind : uint8_t {
    Namespace, TypeClass, ElementClass, FaultClass, SingleClass, GeneralException, HeaderClass,
    Member, Array, Enum, Value, StringType, Duration,
};

struct TypeRow {
    RowKind kind;
    const char* a = "";
    const char* b = "";
    const char* c = "";
    uint8_t flags = 0;
    const char* ext = "";
};

constexpr TypeRow NamespaceRow(const char* token) { return {RowKind::Namespace, token}; }
// name, XML type name (dotted for nested types), base
constexpr TypeRow TypeClassRow(const char* cls, const char* xml, const char* base = "TRemotable") {
    return {RowKind::TypeClass, cls, xml, base};
}
// name, type class it derives from, XML name when it is not the class name
constexpr TypeRow ElementClassRow(const char* cls, const char* base, const char* xml = "") {
    return {RowKind::ElementClass, cls, xml, base};
}
constexpr TypeRow FaultClassRow(const char* cls) { return {RowKind::FaultClass, cls, "", "ERemotableException"}; }
constexpr TypeRow SingleClassRow(const char* cls, const char* base = "TRemotable") {
    return {RowKind::SingleClass, cls, "", base};
}
constexpr TypeRow GeneralExceptionRow(const char* xml) { return {RowKind::GeneralException, xml}; }
constexpr TypeRow HeaderClassRow(const char* cls, const char* base) { return {RowKind::HeaderClass, cls, "", base}; }
constexpr TypeRow MemberRow(const char* name, const char* type, uint8_t flags, const char* ext = "") {
    return {RowKind::Member, name, type, "", flags, ext};
}
// name, element type, item name, XML name when it is not the array's name
constexpr TypeRow ArrayRow(const char* name, const char* item, const char* itemName, const char* xml = "") {
    return {RowKind::Array, name, item, itemName, 0, xml};
}
constexpr TypeRow EnumRow(const char* name, const char* xml = "") { return {RowKind::Enum, name, "", "", 0, xml}; }
constexpr TypeRow ValueRow(const char* name, const char* xml = "") { return {RowKind::Value, name, "", "", 0, xml}; }
constexpr TypeRow StringTypeRow(const char* name) { return {RowKind::StringType, name}; }
constexpr TypeRow DurationRow(const char* name) { return {RowKind::Duration, name}; }

enum class OpRowKind : uint8_t { Interface, Action, Operation, Param };
enum NilMark : uint8_t { kNilDefault = 0, kNilYes = 1, kNilNo = 2 };

struct OperationRow {
    OpRowKind kind;
    const char* a = "";
    const char* b = "";
    int n = 0;
    int m = 0;
    uint8_t nil = kNilDefault;
    const char* ns = "";
};

constexpr OperationRow InterfaceRow(const char* name, const char* nsToken, int operations) {
    return {OpRowKind::Interface, name, nsToken, operations};
}
constexpr OperationRow ActionRow(int first, int last, const char* pattern) {
    return {OpRowKind::Action, pattern, "", first, last};
}
constexpr OperationRow OperationRowOf(int position, const char* name, const char* result, uint8_t resultNil = kNilDefault) {
    return {OpRowKind::Operation, name, result, position, 0, resultNil};
}
constexpr OperationRow ParamRow(const char* name, const char* type, uint8_t nil = kNilDefault, const char* nsToken = "") {
    return {OpRowKind::Param, name, type, 0, 0, nil, nsToken};
}

// What typed C++ made from the same description expects of the registry: the
// slot count of a class and the slot of its last own member, the value count
// of an enumeration and the index of its last value. CheckBindings reports each
// that the registry does not match.
struct ClassBinding {
    const char* cls;
    int slotCount;
    int lastSlot;          // -1: the class adds no member
    const char* lastMember;
};
struct EnumBinding {
    const char* name;
    int values;
    int lastValue;
    const char* lastName;
};

// What a load registered, by kind, for holding against a contract's totals.
struct ContractCounts {
    int interfaces = 0;
    std::map<std::string, int> operations; // per interface
    int typeClasses = 0, elementClasses = 0, faultClasses = 0, singleClasses = 0, generalExceptions = 0;
    int headerClasses = 0;
    int arrays = 0, enumerations = 0, stringTypes = 0, durations = 0;
    int memberRenames = 0, valueRenames = 0;
    int members = 0;
    std::map<int, int> memberFlagSets; // flag set -> members
    int classRegistrations() const {
        return typeClasses + elementClasses + faultClasses + singleClasses + generalExceptions;
    }
    int typeRegistrations() const { return arrays + enumerations + stringTypes + durations; }
    int renames() const { return memberRenames + valueRenames; }
    int totalOperations() const {
        int n = 0;
        for (auto& [k, v] : operations) n += v;
        return n;
    }
};

struct LoadReport {
    ContractCounts counts;
    std::vector<RegistryProblem> problems; // empty when every name resolved
};

using NamespaceTokens = std::map<std::string, std::string, std::less<>>;

std::string ResolveNamespaceToken(std::string_view token, const NamespaceTokens& tokens);

// Registers type rows (call Resolve on the registry once all are in).
void LoadTypeRows(TypeRegistry& reg, std::span<const TypeRow> rows, const NamespaceTokens& tokens,
                  LoadReport& report);
void CheckBindings(const TypeRegistry& reg, std::span<const ClassBinding> classes, std::span<const EnumBinding> enums,
                   std::vector<RegistryProblem>& problems);
void LoadOperationRows(InvocationRegistry& reg, std::span<const OperationRow> rows, const NamespaceTokens& tokens,
                       LoadReport& report);

} // namespace kv::soap
