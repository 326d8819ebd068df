/*
 * InvocationRegistry owns interfaces and their operations, and keeps each interface's operations
 * ordered by position. Resolve binds parameter and result types against a TypeRegistry, checks
 * positions and SOAPAction rules, and returns every problem it finds. SOAPAction texts come from
 * position-range rules, and lookups go by interface and operation name.
 */
#include "Invocation.h"

#include "SoapErrors.h"

#include <algorithm>
#include <set>

namespace kv::soap {

// Uses the first rule whose range holds the position and replaces only the first "{op}" with the
// operation name. For example, rule 1..226 "urn:svc/I/{op}" gives "urn:svc/I/GetVariable" at
// position 99. Empty text means no rule covers the position.
std::string InterfaceInfo::SoapActionAt(int position, std::string_view opName) const {
    for (const ActionRule& r : actions) {
        if (position < r.first || position > r.last) continue;
        std::string out = r.pattern;
        auto at = out.find("{op}");
        if (at != std::string::npos) out.replace(at, 4, opName);
        return out;
    }
    return {};
}

std::string InterfaceInfo::SoapAction(const OperationInfo& op) const { return SoapActionAt(op.position, op.name); }

// A name already present returns the existing interface unchanged. Its namespace and declared
// count are not updated.
InterfaceInfo& InvocationRegistry::RegisterInterface(const std::string& name, const std::string& ns,
                                                     int declaredOperations) {
    for (auto& i : interfaces_)
        if (i->name == name) return *i;
    auto i = std::make_unique<InterfaceInfo>();
    i->name = name;
    i->ns = ns;
    i->declaredOperations = declaredOperations;
    interfaces_.push_back(std::move(i));
    return *interfaces_.back();
}

OperationInfo& InvocationRegistry::AddOperation(InterfaceInfo& iface, const std::string& name, int position,
                                                const std::string& resultType) {
    auto op = std::make_unique<OperationInfo>();
    op->iface = &iface;
    op->name = name;
    op->position = position;
    // An empty result type makes a procedure. A function's result is named after the operation
    // plus "Result", as in "GetVariableResult", and is optional.
    op->function = !resultType.empty();
    if (op->function) {
        op->result.name = name + "Result";
        op->result.typeName = resultType;
        op->result.optional = true;
    }
    // upper_bound keeps operations sorted by position and puts a repeated position after the
    // earlier ones. Duplicates are kept here and reported by Resolve.
    auto at = std::upper_bound(iface.operations.begin(), iface.operations.end(), position,
                               [](int p, const std::unique_ptr<OperationInfo>& o) { return p < o->position; });
    return **iface.operations.insert(at, std::move(op));
}

// Default for parameters without an override: strings, nullable scalars, bytes, arrays and objects
// are nillable, and every other kind is not.
bool DefaultNillable(const TypeInfo& t) {
    switch (t.kind) {
    case ValueKind::String:
    case ValueKind::NullableBoolean:
    case ValueKind::NullableInteger:
    case ValueKind::Bytes:
    case ValueKind::Array:
    case ValueKind::Object:
        return true;
    default:
        return false;
    }
}

std::vector<RegistryProblem> InvocationRegistry::Resolve(const TypeRegistry& types) {
    std::vector<RegistryProblem> problems;
    // An unknown type name, or a builtin object type, is reported and leaves type null, so later
    // code must allow for a null type. Otherwise a non-negative override or the kind's default
    // decides nillable, a namespace override replaces the type's namespace, and array types supply
    // their item name.
    auto bind = [&](ParamInfo& p, const std::string& where) {
        int nillableOverride = p.nilOverride;
        const std::string& nsOverride = p.nsOverride;
        p.type = types.Find(p.typeName);
        if (!p.type || (p.type->builtin && p.type->kind == ValueKind::Object)) {
            problems.push_back({where, "unknown type " + p.typeName});
            p.type = nullptr;
            return;
        }
        p.nillable = nillableOverride >= 0 ? nillableOverride != 0 : DefaultNillable(*p.type);
        p.typeNs = !nsOverride.empty() ? nsOverride : p.type->ns;
        if (p.type->kind == ValueKind::Array) p.itemName = p.type->itemName;
    };
    for (auto& iface : interfaces_) {
        std::set<int> positions;
        std::set<std::string> names;
        for (auto& op : iface->operations) {
            std::string where = iface->name + "." + op->name;
            // Checks the range 1..declaredOperations, repeated positions, repeated names and a
            // SOAPAction for each operation. Problems accumulate and nothing is removed.
            if (op->position < 1 || op->position > iface->declaredOperations)
                problems.push_back({where, "position " + std::to_string(op->position) + " outside 1.." +
                                               std::to_string(iface->declaredOperations)});
            if (!positions.insert(op->position).second)
                problems.push_back({where, "position " + std::to_string(op->position) + " taken twice"});
            if (!names.insert(op->name).second) problems.push_back({where, "operation registered twice"});
            if (iface->SoapAction(*op).empty()) problems.push_back({where, "no SOAPAction for its position"});
            for (ParamInfo& p : op->params) bind(p, where + "(" + p.name + ")");
            if (op->function) {
                bind(op->result, where + " result");
                // Results without an override get their own rule, replacing what bind set. Unlike
                // parameters, nullable booleans and integers are not nillable as results.
                if (op->result.type && op->result.nilOverride < 0) {
                    // Results: classes, arrays and bytes nillable; guid and scalars not.
                    ValueKind k = op->result.type->kind;
                    op->result.nillable = k == ValueKind::Object || k == ValueKind::Array || k == ValueKind::Bytes ||
                                          k == ValueKind::String;
                }
            }
        }
        // Every position of the interface holds one operation.
        for (int p = 1; p <= iface->declaredOperations; ++p)
            if (!positions.count(p))
                problems.push_back({iface->name, "no operation at position " + std::to_string(p)});
        // Every position of the interface must have an action text.
        for (int p = 1; p <= iface->declaredOperations; ++p)
            if (iface->SoapActionAt(p, "x").empty())
                problems.push_back({iface->name, "no SOAPAction rule for position " + std::to_string(p)});
    }
    return problems;
}

// Linear search by name that returns null when the name is absent.
const InterfaceInfo* InvocationRegistry::FindInterface(std::string_view name) const {
    for (auto& i : interfaces_)
        if (i->name == name) return i.get();
    return nullptr;
}

const OperationInfo* InvocationRegistry::Find(std::string_view iface, std::string_view op) const {
    const InterfaceInfo* i = FindInterface(iface);
    if (!i) return nullptr;
    for (auto& o : i->operations)
        if (o->name == op) return o.get();
    return nullptr;
}

// Unlike Find, this throws SoapError(Usage) naming both parts when the interface or the operation
// is missing.
const OperationInfo& InvocationRegistry::Get(std::string_view iface, std::string_view op) const {
    const OperationInfo* o = Find(iface, op);
    if (!o)
        throw SoapError(SoapErrorKind::Usage,
                        "operation " + std::string(iface) + "." + std::string(op) + " is not registered");
    return *o;
}

} // namespace kv::soap
