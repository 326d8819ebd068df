/*
 * Turns constant contract tables into registrations. LoadTypeRows walks type rows in order and
 * keeps the current namespace and the current class or enumeration, so member and value rows
 * attach to the row above them. LoadOperationRows does the same with interface, action, operation
 * and parameter rows. Both loaders count what they registered and record rows that do not fit as
 * problems instead of stopping. CheckBindings holds the registry against the shapes that typed
 * bindings expect.
 */
#include "ContractTable.h"

namespace kv::soap {

// A "clr:" token becomes the data-contract prefix plus the rest, so "clr:A.B" gives
// kDataContractPrefix followed by "A.B". A token in the map gives its value. Anything else comes
// back unchanged as a literal URI, so an unknown token is not an error here; KnownToken is what
// reports it.
std::string ResolveNamespaceToken(std::string_view token, const NamespaceTokens& tokens) {
    if (token.substr(0, 4) == "clr:") return std::string(kDataContractPrefix) + std::string(token.substr(4));
    if (auto it = tokens.find(token); it != tokens.end()) return it->second;
    return std::string(token); // a literal URI
}

namespace {

// Replaces every "{key}" with its value, one map token after another. The search resumes after the
// inserted value, so a value that contains its own placeholder is not expanded again. For example,
// with service mapped to "urn:svc", "{service}/I/{op}" becomes "urn:svc/I/{op}", and "{op}" is
// left for SoapActionAt.
std::string ExpandPattern(std::string pattern, const NamespaceTokens& tokens) {
    for (const auto& [k, v] : tokens) {
        std::string key = "{" + k + "}";
        for (auto at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at + v.size()))
            pattern.replace(at, key.size(), v);
    }
    return pattern;
}

// A token is known when it is "clr:" followed by a name, a key of the map, or literal URI text
// that contains "://" or starts with "urn:". A bare "clr:" is unknown.
bool KnownToken(std::string_view token, const NamespaceTokens& tokens) {
    if (token.substr(0, 4) == "clr:") return token.size() > 4;
    return tokens.count(token) || token.find("://") != std::string_view::npos || token.substr(0, 4) == "urn:";
}

// These are the row kinds whose field c holds a caller-given base, and only these are checked for
// a base that is registered later.
bool IsClassRow(RowKind k) {
    return k == RowKind::TypeClass || k == RowKind::ElementClass || k == RowKind::FaultClass ||
           k == RowKind::SingleClass || k == RowKind::HeaderClass;
}

// Kind word used in the "given twice" problem text. Every class kind shares "class".
const char* RowName(RowKind k) {
    switch (k) {
    case RowKind::Array: return "array";
    case RowKind::Enum: return "enumeration";
    case RowKind::StringType: return "string type";
    case RowKind::Duration: return "duration";
    default: return "class";
    }
}

} // namespace

void LoadTypeRows(TypeRegistry& reg, std::span<const TypeRow> rows, const NamespaceTokens& tokens,
                  LoadReport& report) {
    std::string ns;
    TypeInfo* current = nullptr; // class or enumeration the member and value rows belong to
    bool skipping = false;       // member and value rows of a row given twice
    ContractCounts& c = report.counts;
    for (const TypeRow& r : rows) {
        // Any row other than a member or value row starts a new group, and this ends the skipping
        // of an earlier duplicate.
        if (r.kind != RowKind::Member && r.kind != RowKind::Value) {
            skipping = false;
            // Namespace and general exception rows are not checked by name. Field a is a token in
            // a namespace row, and a general exception registers under "ERemotableException:" plus
            // its XML name.
            bool named = r.kind != RowKind::Namespace && r.kind != RowKind::GeneralException;
            // A name already registered is reported and not registered again. Clearing current and
            // setting skipping drops the duplicate's member and value rows, so they do not attach
            // to the earlier registration.
            if (named && reg.Find(r.a)) {
                report.problems.push_back({r.a, std::string(RowName(r.kind)) + " row given twice"});
                skipping = true;
                current = nullptr;
                continue;
            }
            // Only a non-empty base is checked. A base that is not yet registered is reported, but
            // the class is still registered.
            if (IsClassRow(r.kind) && *r.c && !reg.Find(r.c))
                report.problems.push_back({r.a, std::string("base ") + r.c + " is declared after the class"});
        } else if (skipping) {
            continue;
        }
        switch (r.kind) {
        case RowKind::Namespace:
            if (!KnownToken(r.a, tokens)) report.problems.push_back({r.a, "unknown namespace token"});
            // The namespace is set even for an unknown token, which then counts as a literal.
            // Clearing current means a member row straight after a namespace row is reported.
            ns = ResolveNamespaceToken(r.a, tokens);
            current = nullptr;
            break;
        case RowKind::TypeClass:
            current = &reg.RegisterXSClass(r.a, ns, r.a, r.b, r.c, ClassKind::Type);
            ++c.typeClasses;
            break;
        case RowKind::ElementClass:
            current = &reg.RegisterXSClass(r.a, ns, r.a, r.b, r.c, ClassKind::Element);
            ++c.elementClasses;
            break;
        case RowKind::FaultClass:
            // Fault, single and header rows carry no XML type name, so empty text is passed for
            // it.
            current = &reg.RegisterXSClass(r.a, ns, r.a, "", r.c, ClassKind::Fault);
            ++c.faultClasses;
            break;
        case RowKind::SingleClass:
            current = &reg.RegisterXSClass(r.a, ns, r.a, "", r.c, ClassKind::Single);
            ++c.singleClasses;
            break;
        case RowKind::GeneralException:
            // The runtime's exception class under an XML name of this namespace.
            current = &reg.RegisterXSClass(std::string("ERemotableException:") + r.a, ns, r.a, "",
                                           "ERemotableException", ClassKind::GeneralException);
            ++c.generalExceptions;
            break;
        case RowKind::HeaderClass:
            current = &reg.RegisterXSClass(r.a, ns, r.a, "", r.c, ClassKind::Header);
            ++c.headerClasses;
            break;
        case RowKind::Member:
            if (!current || !current->IsClass()) {
                report.problems.push_back({r.a, "member row outside a class"});
                break;
            }
            reg.AddMember(*current, r.a, r.b, r.flags);
            ++c.members;
            // Counts members per flag combination: two members flagged kOptional | kNillable add 2
            // under that combined value.
            ++c.memberFlagSets[r.flags];
            // A non-empty ext registers an external name for this member under the class name.
            if (*r.ext) {
                reg.RegisterExternalPropName(current->name, r.a, r.ext);
                ++c.memberRenames;
            }
            break;
        case RowKind::Array:
            // ext is the XML name, b the element type and c the item name. Arrays take no member
            // rows, so current is cleared.
            reg.RegisterArray(r.a, ns, r.ext, r.b, r.c);
            current = nullptr;
            ++c.arrays;
            break;
        case RowKind::Enum:
            current = &reg.RegisterEnum(r.a, ns, r.ext);
            ++c.enumerations;
            break;
        case RowKind::Value:
            // Values attach only to an enumeration. At the start, or after any other kind of row,
            // they are reported and dropped.
            if (!current || current->kind != ValueKind::Enumeration) {
                report.problems.push_back({r.a, "value row outside an enumeration"});
                break;
            }
            // Values themselves are not counted; only their renames are.
            reg.AddEnumValue(*current, r.a);
            if (*r.ext) {
                reg.RegisterExternalPropName(current->name, r.a, r.ext);
                ++c.valueRenames;
            }
            break;
        case RowKind::StringType:
            reg.RegisterStringType(r.a, ns);
            current = nullptr;
            ++c.stringTypes;
            break;
        case RowKind::Duration:
            reg.RegisterDuration(r.a, ns);
            current = nullptr;
            ++c.durations;
            break;
        }
    }
}

// A class binding needs a registered class with the same slot count. When lastSlot is not
// negative, lastMember must also sit in that slot. An enum binding must match the value count, the
// last index (values - 1) and the last value's name. When the type is missing, the other checks
// for that binding are skipped.
void CheckBindings(const TypeRegistry& reg, std::span<const ClassBinding> classes, std::span<const EnumBinding> enums,
                   std::vector<RegistryProblem>& problems) {
    for (const ClassBinding& b : classes) {
        const TypeInfo* t = reg.Find(b.cls);
        if (!t || !t->IsClass()) {
            problems.push_back({b.cls, "typed class without a registered class"});
            continue;
        }
        if (t->SlotCount() != b.slotCount)
            problems.push_back({b.cls, "typed class has " + std::to_string(b.slotCount) + " slots, the registry " +
                                           std::to_string(t->SlotCount())});
        if (b.lastSlot >= 0 && t->SlotOf(b.lastMember) != b.lastSlot)
            problems.push_back({std::string(b.cls) + "." + b.lastMember,
                                "typed accessor reads slot " + std::to_string(b.lastSlot)});
    }
    for (const EnumBinding& b : enums) {
        const TypeInfo* t = reg.Find(b.name);
        if (!t || t->kind != ValueKind::Enumeration) {
            problems.push_back({b.name, "enum class without a registered enumeration"});
            continue;
        }
        // The conditions are tested left to right, so the name comparison runs only when both
        // counts match.
        if (static_cast<int>(t->values.size()) != b.values || b.lastValue != b.values - 1 ||
            t->values.back().name != b.lastName)
            problems.push_back({b.name, "enum class of " + std::to_string(b.values) + " values ending in " +
                                            b.lastName + " differs from the registered values"});
    }
}

// iface and op track the latest interface and operation. Action and operation rows attach to
// iface, and parameter rows attach to op.
void LoadOperationRows(InvocationRegistry& reg, std::span<const OperationRow> rows, const NamespaceTokens& tokens,
                       LoadReport& report) {
    InterfaceInfo* iface = nullptr;
    OperationInfo* op = nullptr;
    for (const OperationRow& r : rows) {
        switch (r.kind) {
        case OpRowKind::Interface:
            iface = &reg.RegisterInterface(r.a, ResolveNamespaceToken(r.b, tokens), r.n);
            // A new interface clears op, so parameter rows cannot reach an operation of the
            // previous interface.
            op = nullptr;
            ++report.counts.interfaces;
            // Indexing creates the interface's entry at 0, so an interface without operation rows
            // still appears in the counts. interfaces counts rows, even when RegisterInterface
            // hands back an interface already registered under that name.
            report.counts.operations[r.a];
            break;
        case OpRowKind::Action:
            if (!iface) {
                report.problems.push_back({r.a, "action row outside an interface"});
                break;
            }
            // n and m are the first and last positions of the rule. The pattern's tokens are
            // expanded now, and "{op}" is left for SoapActionAt.
            iface->actions.push_back({r.n, r.m, ExpandPattern(r.a, tokens)});
            // explicitActionList becomes true once the interface has more than one action rule.
            iface->explicitActionList = iface->actions.size() > 1;
            break;
        case OpRowKind::Operation:
            if (!iface) {
                report.problems.push_back({r.a, "operation row outside an interface"});
                break;
            }
            op = &reg.AddOperation(*iface, r.a, r.n, r.b);
            // kNilYes gives override 1 and kNilNo gives 0. kNilDefault leaves the override
            // untouched, so Resolve can choose the type's default.
            if (r.nil != kNilDefault) op->result.nilOverride = r.nil == kNilYes ? 1 : 0;
            ++report.counts.operations[iface->name];
            break;
        case OpRowKind::Param: {
            if (!op) {
                report.problems.push_back({r.a, "parameter row outside an operation"});
                break;
            }
            ParamInfo p;
            p.name = r.a;
            p.typeName = r.b;
            if (r.nil != kNilDefault) p.nilOverride = r.nil == kNilYes ? 1 : 0;
            // A non-empty token replaces the type's namespace for this parameter when Resolve
            // binds it.
            if (*r.ns) p.nsOverride = ResolveNamespaceToken(r.ns, tokens);
            op->params.push_back(std::move(p));
            break;
        }
        }
    }
}

} // namespace kv::soap
