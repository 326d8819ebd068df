#pragma once
// The invocation registry: the service interfaces of a contract, each with its
// namespace, SOAPAction rule and style, and its operations in interface order
// with their parameter and result descriptors.
#include "TypeRegistry.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::soap {

struct InterfaceInfo;

struct ParamInfo {
    std::string name;       // wire name
    std::string typeName;
    const TypeInfo* type = nullptr;
    bool nillable = false;
    bool optional = false;  // results: always
    std::string typeNs;     // namespace of the members or items inside
    std::string itemName;   // arrays
    // Departures from the default descriptor, as the tables give them.
    int nilOverride = -1;   // -1: default of the type; 0: not nillable; 1: nillable
    std::string nsOverride; // "": the type's namespace
};

struct OperationInfo {
    const InterfaceInfo* iface = nullptr;
    std::string name;
    int position = 0;       // in its interface, from 1
    bool function = false;  // has a result
    std::vector<ParamInfo> params;
    ParamInfo result;       // element name: name + "Result"
};

// SOAPAction of the operations at positions first..last: `pattern` with "{op}"
// replaced by the operation name.
struct ActionRule {
    int first = 1;
    int last = 0;
    std::string pattern;
};

struct InterfaceInfo {
    std::string name;
    std::string ns;
    std::string encoding = "utf-8";
    bool documentLiteral = true;
    bool explicitActionList = false; // the rules spell one entry per position
    int declaredOperations = 0;      // how many operations the interface has in all
    std::vector<ActionRule> actions;
    std::vector<std::unique_ptr<OperationInfo>> operations; // in position order
    std::string SoapAction(const OperationInfo& op) const;
    // Action text of a position with the operation name put in.
    std::string SoapActionAt(int position, std::string_view opName) const;
};

class InvocationRegistry {
public:
    InterfaceInfo& RegisterInterface(const std::string& name, const std::string& ns, int declaredOperations);
    OperationInfo& AddOperation(InterfaceInfo& iface, const std::string& name, int position,
                                const std::string& resultType);
    // Binds parameter and result types, applies the default descriptors of
    // parameters and results, and checks positions. Returns the problems.
    std::vector<RegistryProblem> Resolve(const TypeRegistry& types);

    const InterfaceInfo* FindInterface(std::string_view name) const;
    // Lookup by interface and operation name (GetPhoto exists in two interfaces).
    const OperationInfo* Find(std::string_view iface, std::string_view op) const;
    const OperationInfo& Get(std::string_view iface, std::string_view op) const; // throws SoapError(Usage)
    const std::vector<std::unique_ptr<InterfaceInfo>>& Interfaces() const { return interfaces_; }

private:
    std::vector<std::unique_ptr<InterfaceInfo>> interfaces_;
};

// Default nillable mark of a parameter type (strings, wrappers, bytes, classes, arrays).
bool DefaultNillable(const TypeInfo& type);

} // namespace kv::soap
