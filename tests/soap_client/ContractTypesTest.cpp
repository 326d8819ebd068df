// The data contract as registered from its description: totals, namespaces,
// round trips of every class, enumerations, arrays, setters, faults and the
// wire form of a few objects.
#include "DAdevovoService.h"
#include "ServerAnswers.h"
#include "SoapCodec.h"
#include "SoapStub.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace contract_types_test {

using namespace kv::soap;
using namespace kv::soapclient;
using namespace kvtest;
using nlohmann::json;

namespace {

// Returns the registry that ServiceContract() gives, by const reference; every test below reads
// totals, classes and operations through this one registry.
const ServiceContractRegistry& C() { return ServiceContract(); }
// Gives the type half of the registry. The writers, the readers and the lookups by name all take
// it.
const TypeRegistry& T() { return C().types; }

// The namespace that the golden case expects the FactoryType attribute of Exception2 to be written
// in, declared under the prefix NS2.
const std::string kSerNs = "http://schemas.microsoft.com/2003/10/Serialization/";
// The schema namespace. The schema element must resolve to it both after reading and after writing
// it again.
const std::string kXsd = "http://www.w3.org/2001/XMLSchema";
// Builds a data-contract namespace URI by putting the dotted name after the fixed prefix.
// Dc("System") gives the namespace of the System classes.
std::string Dc(const std::string& clr) { return "http://schemas.datacontract.org/2004/07/" + clr; }

// A schema fragment as the server sends it: attributes and a prefix declared on the element.
const std::string kSchema = "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" id=\"EmployeesView\">"
                            "<xs:element name=\"Row\" type=\"xs:string\"/></xs:schema>";

// Drops the prefix of a qualified element name: "NS1:Comment" gives "Comment", and a name without
// a colon comes back whole. The writer picks its own prefixes (NS1, NS2, ...), so tests compare
// local names.
std::string Local(const pugi::xml_node& e) {
    std::string n = e.name();
    auto c = n.find(':');
    return c == std::string::npos ? n : n.substr(c + 1);
}

// Resolves the namespace of a qualified name by walking from e up through its ancestors and taking
// the nearest xmlns or xmlns:prefix attribute. "xs:schema" looks for xmlns:xs, and an unprefixed
// name looks for xmlns. It returns an empty string when no ancestor declares it.
std::string NsOf(const pugi::xml_node& e, const std::string& qname) {
    auto colon = qname.find(':');
    std::string attr = colon == std::string::npos ? "xmlns" : "xmlns:" + qname.substr(0, colon);
    for (pugi::xml_node p = e; p; p = p.parent())
        if (auto a = p.attribute(attr.c_str())) return a.value();
    return "";
}
// Resolves the element's own name, so a declaration carried on the element or on any ancestor
// counts.
std::string NsOf(const pugi::xml_node& e) { return NsOf(e, e.name()); }

// Collects only element children, so whitespace, text and comment nodes never change a count or an
// index.
std::vector<pugi::xml_node> Kids(const pugi::xml_node& e) {
    std::vector<pugi::xml_node> out;
    for (auto c : e.children())
        if (c.type() == pugi::node_element) out.push_back(c);
    return out;
}

// Local names of the element children in document order. Member-order checks compare against this
// list.
std::vector<std::string> KidNames(const pugi::xml_node& e) {
    std::vector<std::string> out;
    for (auto c : Kids(e)) out.push_back(Local(c));
    return out;
}

// ---------------------------------------------------------------- totals

bool Listed(ClassKind k) {
    // The class kinds counted as contract classes are Type, Element, Fault and Single;
    // GeneralException and None are left out. The class totals work out as 363 + 345 + 17 + 4 =
    // 729, which is the number the round-trip test expects, one less than the 730 registrations.
    return k == ClassKind::Type || k == ClassKind::Element || k == ClassKind::Fault || k == ClassKind::Single;
}

// Holds the registry's totals against fixed counts. Any added, lost or re-kinded class, member or
// rename in the description shows up here as a changed number.
TEST(ContractTypes, RegistryHoldsTheWholeDataContract) {
    // Loader problems whose text mentions "operation" are let through. Any other problem (a
    // type-table problem) fails the test with its place and text.
    for (const auto& p : C().report.problems)
        if (p.what.find("operation") == std::string::npos) ADD_FAILURE() << p.where << ": " << p.what;
    // Counts every registered class by its kind, listed or not. The GeneralException count
    // therefore also comes from here.
    std::map<ClassKind, int> classes;
    for (const TypeInfo* t : T().Classes()) ++classes[t->classKind];
    // Keys on the whole flags value of each member, so a member that gains or loses one flag moves
    // to another combination and the map comparison below fails.
    std::map<int, int> flagSets;
    int members = 0, renamed = 0, arrayMembers = 0;
    for (const TypeInfo* t : T().Classes()) {
        // Only the listed kinds contribute members, array members and member renames.
        if (!Listed(t->classKind)) continue;
        for (const MemberInfo& m : t->own) {
            ++members;
            ++flagSets[m.flags];
            // A member counts as an array member only when its type resolved and is of array kind.
            // A member with a null type is counted in members but not here.
            if (m.type && m.type->kind == ValueKind::Array) ++arrayMembers;
        }
        // Each class's own renames are added. These are member names that differ from their XML
        // names.
        renamed += static_cast<int>(t->renames.size());
    }
    // Value renames come only from enumerations whose namespace does not contain "oasis". The same
    // filter is used for the string types and the enumeration count below.
    int valueRenames = 0;
    for (const TypeInfo* e : T().Enumerations())
        if (e->ns.find("oasis") == std::string::npos) valueRenames += static_cast<int>(e->renames.size());
    // String types are filtered the same way, so the types of the "oasis" namespace are not
    // counted.
    int stringTypes = 0;
    for (const TypeInfo* s : T().StringTypes())
        if (s->ns.find("oasis") == std::string::npos) ++stringTypes;
    // The enumerations are walked a second time with the same filter to count them.
    int enums = 0;
    for (const TypeInfo* e : T().Enumerations())
        if (e->ns.find("oasis") == std::string::npos) ++enums;
    // One checked total: its name for the failure message, the measured value and the wanted
    // value.
    struct Row {
        const char* what;
        int have, want;
    };
    // The loader's own counts are checked against the same figures, so the registry and the report
    // must agree. Class registrations sum the five kinds: 363 + 345 + 17 + 4 + 1 = 730. Renames
    // are 213 member renames plus 19 value renames, 232 in all.
    const Row rows[] = {
        {"type classes", classes[ClassKind::Type], 363},
        {"element classes", classes[ClassKind::Element], 345},
        {"fault classes", classes[ClassKind::Fault], 17},
        {"single classes", classes[ClassKind::Single], 4},
        {"general exception", classes[ClassKind::GeneralException], 1},
        {"class registrations", classes[ClassKind::Type] + classes[ClassKind::Element] + classes[ClassKind::Fault] +
                                    classes[ClassKind::Single] + classes[ClassKind::GeneralException],
         730},
        {"arrays", static_cast<int>(T().Arrays().size()), 191},
        {"enumerations", enums, 90},
        {"string types", stringTypes, 8},
        {"durations", static_cast<int>(T().Durations().size()), 1},
        {"members", members, 1500},
        {"array members", arrayMembers, 136},
        {"member renames", renamed, 213},
        {"value renames", valueRenames, 19},
        {"renames", renamed + valueRenames, 232},
        {"loader: members", C().report.counts.members, 1500},
        {"loader: renames", C().report.counts.renames(), 232},
        {"loader: class registrations", C().report.counts.classRegistrations(), 730},
        {"loader: type registrations", C().report.counts.typeRegistrations(), 290},
    };
    // Every row is compared even after a mismatch, and the message names which total differs.
    for (const Row& r : rows) EXPECT_EQ(r.have, r.want) << r.what;
    // The flag combinations must add up to the 1500 members: 587 + 877 + 18 + 9 + 1 + 8 = 1500.
    // Comparing whole maps also fails on any combination not listed here.
    const std::map<int, int> want = {{kOptional, 587}, {kOptional | kNillable, 877}, {kOptional | kAttribute, 18},
                                     {kNillable, 9}, {kReference, 1}, {0, 8}};
    EXPECT_EQ(flagSets, want);
}

// One namespace's row: its token, the counts of type classes, element classes, arrays and
// enumerations, and the names of everything else registered there.
struct NsCounts {
    // A namespace token as ContractNamespaceTokens knows it, turned into a URI by Uri before
    // comparing.
    std::string token;
    int type, element, arrays, enums;
    // Compared as a set, so the order in which these names are listed does not matter.
    std::vector<std::string> others; // fault, single, string, duration and general-exception names
};

// Per namespace, in the order of first use in the registration.
const std::vector<NsCounts>& NamespaceCounts() {
    // The rows must stay in the order in which their namespaces first appear while walking All().
    // A new namespace has to be put at its place of first use, not appended at the end.
    static const std::vector<NsCounts> rows = {
        {"service", 0, 0, 0, 0, {"GeEmployeesViewResult"}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.Employees", 31, 31, 19, 9, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.AccessLevels", 5, 5, 2, 2, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Folder", 3, 3, 2, 1, {}},
        {"clr:System.Data", 0, 0, 0, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.AcsKeys", 2, 2, 1, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS", 3, 3, 2, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Workplace", 6, 6, 2, 2, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ISS", 16, 16, 11, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Photo", 1, 1, 1, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.AdditionalFields", 24, 24, 10, 2, {"PhotoMarker", "SavedFieldContext"}},
        {"clr:System", 12, 4, 1, 0, {"OperationCanceledException", "Exception", "ArgumentNullException", "InvalidOperationException", "ArgumentException", "TimeoutException", "ArgumentOutOfRangeException", "ApplicationException"}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.BoxAccessLevel", 4, 4, 3, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity", 17, 17, 12, 6, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Driver", 1, 1, 0, 4, {"ProcessingData"}},
        {"clr:System.Net.Sockets", 1, 0, 0, 1, {"SocketException"}},
        {"clr:Korvesta.Models", 7, 7, 7, 1, {}},
        {"ser", 0, 0, 0, 0, {"guid", "duration", "FactoryType"}},
        {"clr:System.Net", 2, 1, 0, 0, {"WebException"}},
        {"clr:Quellbrandtex.Korvesta.Framework.Exceptions", 1, 0, 0, 0, {"BrindomatCommandException"}},
        {"clr:System.Runtime.InteropServices", 1, 1, 0, 0, {}},
        {"clr:System.ComponentModel", 1, 1, 0, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Exceptions", 7, 0, 0, 0, {"DataNotFoundException", "DriverNotFoundException", "DataConsistencyException", "DataAlreadyExistsException", "DriverVisualStyleNotFoundException", "RemoveCardTypeException", "AssignmentAcsKeyException"}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.AlcoGroup", 4, 4, 3, 2, {}},
        {"arrays", 0, 0, 7, 0, {"KeyValueOfstringstring"}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.AccessLevels.AcsAccesPoints", 5, 5, 3, 3, {"ControllerIdentificationType", "MainIdentificationType"}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.Schedule", 13, 13, 10, 5, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.TimeTracking", 12, 12, 5, 8, {}},
        {"clr:Quellbrandtex.Korvesta.Net.Services.Entities", 9, 9, 5, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Security", 6, 6, 3, 3, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.CommandNotification", 1, 1, 0, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.PhotoBank", 2, 2, 1, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.CardType", 3, 3, 1, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Notifications", 3, 3, 1, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.IncidentDictionaries", 30, 30, 17, 3, {"Template"}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Branch", 2, 2, 1, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Report.Incidents", 2, 2, 1, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.Ivideon", 2, 2, 0, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.Trassir", 3, 3, 2, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.CanDriversViaUsbConverter", 14, 14, 8, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.NUUO", 4, 4, 3, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.StorageState", 10, 10, 5, 4, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.Panasonic", 1, 1, 0, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.Brindomat", 8, 8, 3, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.BasIp", 2, 2, 1, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.NTechLab", 3, 3, 2, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ContactInformation", 6, 6, 3, 3, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ScreenLayout.CellContent.Camera", 2, 2, 0, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ScreenLayout.CellContent.PhotoIdentification", 4, 4, 1, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.IvidionCamera", 1, 1, 1, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Tag", 11, 11, 9, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.FavoriteFolder", 3, 3, 2, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Workplace.VisitorsScoreboars", 3, 3, 0, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Mifare", 6, 6, 2, 4, {"ProfileTypeFilter"}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Workplace.MapsWorkplace", 4, 4, 2, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ScreenLayout", 5, 5, 3, 3, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Workplace.RemoteTerminal", 2, 2, 0, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Log", 4, 4, 5, 8, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.Vehicle", 3, 3, 2, 1, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Report", 2, 2, 1, 0, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Reaction", 17, 17, 3, 2, {}},
        {"clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.UserPass", 6, 6, 2, 1, {"Editor"}},
    };
    // A function-local static, built once on first use and shared by every call.
    return rows;
}

// Resolves a token through the same table the loader is given, so "service", "ser", "arrays" and
// "clr:..." tokens give the URIs the registry holds.
std::string Uri(const std::string& token) { return ResolveNamespaceToken(token, ContractNamespaceTokens()); }

// Checks, per namespace, how many of each kind are registered there, and the order in which the
// namespaces are first used.
TEST(ContractTypes, CountsPerNamespaceInOrderOfFirstUse) {
    // What the walk finds for one namespace. The counts start at zero, so a namespace with nothing
    // of a kind compares as 0.
    struct Have {
        int type = 0, element = 0, arrays = 0, enums = 0;
        std::set<std::string> others;
    };
    // Keyed by namespace URI, not by token.
    std::map<std::string, Have> have;
    // Each namespace appears once, at the position of its first counted registration.
    std::vector<std::string> order; // namespaces by first registration
    // Appends a namespace only the first time it is seen. The search is linear, which is enough
    // for about sixty entries.
    auto seen = [&](const std::string& ns) {
        if (std::find(order.begin(), order.end(), ns) == order.end()) order.push_back(ns);
    };
    // The wanted order holds only as long as All() yields the types in the order they were
    // registered.
    for (const auto& up : T().All()) {
        const TypeInfo& t = *up;
        // Built-in types and the "oasis" namespace are outside the table, so they neither count
        // nor fix an order.
        if (t.builtin || t.ns.find("oasis") != std::string::npos) continue;
        Have& h = have[t.ns];
        // Type and element classes are counted. Faults, single classes and the general exception
        // are recorded by registration name. Non-class types are split into arrays, enumerations
        // and the rest by type name, which covers string types, durations and similar.
        switch (t.classKind) {
        case ClassKind::Type: ++h.type; break;
        case ClassKind::Element: ++h.element; break;
        case ClassKind::Fault:
        case ClassKind::Single:
        case ClassKind::GeneralException: h.others.insert(t.regName); break;
        case ClassKind::None:
            if (t.kind == ValueKind::Array) ++h.arrays;
            else if (t.kind == ValueKind::Enumeration) ++h.enums;
            else h.others.insert(t.name);
            break;
        // For any other class kind, `continue` goes on with the for loop, so that type neither
        // counts nor marks its namespace as seen.
        default: continue;
        }
        // A namespace enters the order only once something in it has been counted.
        seen(t.ns);
    }
    std::vector<std::string> wantOrder;
    for (const NsCounts& r : NamespaceCounts()) {
        SCOPED_TRACE(r.token);
        // Comparing by resolved URI means a token that resolves to the wrong URI reads as an empty
        // namespace, and its nonzero counts then fail.
        std::string ns = Uri(r.token);
        wantOrder.push_back(ns);
        // Indexing the map inserts an empty entry for a namespace never registered, so all of its
        // counts compare as zero.
        const Have& h = have[ns];
        EXPECT_EQ(h.type, r.type);
        EXPECT_EQ(h.element, r.element);
        EXPECT_EQ(h.arrays, r.arrays);
        EXPECT_EQ(h.enums, r.enums);
        // The names are compared as sets, so the row may list them in any order.
        EXPECT_EQ(h.others, std::set<std::string>(r.others.begin(), r.others.end()));
    }
    // Besides the order, this catches namespaces that are registered but missing from the table,
    // because the walk's list is then longer than the table's.
    EXPECT_EQ(order, wantOrder);
    // A row added to the table without changing this number, or one taken out, fails here.
    EXPECT_EQ(NamespaceCounts().size(), 62u);
}

// Every type named anywhere in the contract must resolve: member types, bases, array items,
// operation parameters and results.
TEST(ContractTypes, EveryNamedTypeResolves) {
    int checked = 0;
    for (const TypeInfo* t : T().Classes()) {
        for (const MemberInfo& m : t->own) {
            // A null type means the member's type name was not found in the registry. The message
            // shows the name that failed.
            EXPECT_NE(m.type, nullptr) << t->name << "." << m.name << ": " << m.typeName;
            ++checked;
        }
        // Only type and element classes are required to have a base; faults and single classes are
        // not checked for one.
        if (t->classKind == ClassKind::Type || t->classKind == ClassKind::Element) {
            EXPECT_NE(t->base, nullptr) << t->name;
        }
    }
    // ASSERT stops the whole test at the first array without an item type, since later checks
    // would dereference it.
    for (const TypeInfo* a : T().Arrays()) {
        ASSERT_NE(a->itemType, nullptr) << a->name;
        EXPECT_FALSE(a->itemName.empty()) << a->name;
        ++checked;
    }
    // Parameters of every operation must resolve. A result type is checked only for operations
    // marked as functions.
    for (const auto& iface : C().operations.Interfaces())
        for (const auto& op : iface->operations) {
            for (const ParamInfo& p : op->params) EXPECT_NE(p.type, nullptr) << op->name << "(" << p.name << ")";
            if (op->function) {
                EXPECT_NE(op->result.type, nullptr) << op->name;
            }
        }
    // At least the 1500 members plus one check per each of the 191 arrays must have been checked,
    // so an empty class list cannot pass.
    EXPECT_GE(checked, 1500 + 191);
}

// ---------------------------------------------------------------- round trips

// Fills values of every type, and compares what comes back.
class Values {
public:
    // Holds a reference to the arena. Every slot, text and object made here lives there, so
    // nothing made may be used after that arena is gone.
    explicit Values(Arena& a) : arena_(a) {}

    // Makes a specified value for a type of any kind. Integers stay one step inside the range: a
    // minimum below zero gives minValue + 1, so -32768..32767 gives -32767, and otherwise maxValue
    // - 1 is used, so 0..255 gives 254.
    Slot Full(const TypeInfo& t, int depth) {
        switch (t.kind) {
        case ValueKind::Boolean:
        case ValueKind::NullableBoolean: return MakeBoolean(t, true);
        case ValueKind::Integer:
        case ValueKind::NullableInteger: return MakeInteger(t, t.minValue < 0 ? t.minValue + 1 : t.maxValue - 1);
        case ValueKind::Double: return MakeDouble(t, -1.5e-7);
        // Markup characters, quotes, non-ASCII letters and a trailing space, so escaping and kept
        // whitespace are exercised on the way out and back.
        case ValueKind::String: return MakeText(arena_, t, "Текст <&> \"x\" ");
        // Text-kind types get a GUID-shaped text.
        case ValueKind::Text: return MakeText(arena_, t, "5f0e3c1a-0000-4000-8000-000000000001");
        case ValueKind::Decimal: return MakeText(arena_, t, "-12.50");
        case ValueKind::Duration: return MakeText(arena_, t, "PT1H2M3.5S");
        // XML data gets the schema fragment, with its prefix declared on its own element.
        case ValueKind::XmlData: return MakeText(arena_, t, kSchema);
        case ValueKind::DateTime: return MakeDateTime(t, *ParseDateTime("2026-01-02T03:04:05.678+03:00"));
        // The byte string includes a zero byte and a high byte. Its length is given explicitly,
        // because a plain literal would stop at the zero.
        case ValueKind::Bytes: return MakeBytes(arena_, t, std::string_view("\0\x01\xfe", 3));
        // Enumerations take their last member, index size() - 1.
        case ValueKind::Enumeration: return MakeEnum(t, static_cast<int>(t.values.size()) - 1);
        // At depth 0 the object is filled and its own objects are made at depth 1, and those are
        // filled again. Objects reached at depth 2 are created but left empty, which ends the
        // recursion at two levels of nesting below the top.
        case ValueKind::Object: {
            TRemotable* o = arena_.NewObject(t);
            if (depth < 2) Fill(*o, depth + 1);
            return MakeObject(arena_, t, o);
        }
        // Arrays are built by Items at the same depth.
        case ValueKind::Array: return Items(t, depth);
        }
        // Reached only by a kind missing from the switch; it gives a default, unspecified Slot.
        return Slot();
    }

    // Sets every member of the object's class in its own slot. Each value comes from Full at the
    // given depth.
    void Fill(TRemotable& o, int depth) {
        for (const MemberInfo* m : o.Class().members) o.SetAt(m->slot, Full(*m->type, depth));
    }

    // Makes a small array for the item type of t. Objects give three items: a filled one, a nil
    // (nullptr) item and an empty new object.
    Slot Items(const TypeInfo& t, int depth) {
        const TypeInfo& it = *t.itemType;
        switch (it.kind) {
        case ValueKind::Object: {
            TRemotable* a = arena_.NewObject(it);
            if (depth < 2) Fill(*a, depth + 1);
            std::vector<TRemotable*> v{a, nullptr, arena_.NewObject(it)};
            return MakeObjects(arena_, t, v);
        }
        // Arrays of arrays hold two inner arrays made one level deeper. The recursion ends at the
        // first item type that is not an array.
        case ValueKind::Array: {
            std::vector<Slot> v{Items(it, depth + 1), Items(it, depth + 1)};
            return MakeArrays(arena_, t, v);
        }
        case ValueKind::Integer: {
            // Integer items hold the exact ends of the item's range, with zero between them.
            std::vector<int64_t> v{it.minValue, 0, it.maxValue};
            return MakeIntegers(arena_, t, v);
        }
        case ValueKind::Enumeration: {
            // Enumeration items hold the last member and the first, index 0.
            std::vector<int> v{static_cast<int>(it.values.size()) - 1, 0};
            return MakeEnums(arena_, t, v);
        }
        case ValueKind::DateTime: {
            // One UTC date-time with milliseconds, and the earliest date, written without an
            // offset.
            std::vector<DateTimeValue> v{*ParseDateTime("2026-01-02T03:04:05.678Z"), *ParseDateTime("0001-01-01T00:00:00")};
            return MakeDateTimes(arena_, t, v);
        }
        default: {
            // All other item kinds get texts, including an empty one and one with markup.
            std::vector<std::string_view> v{"a-1", "", "b <2>"};
            return MakeTexts(arena_, t, v);
        }
        }
    }

    // Compares in order: specified first, then null, then the value by kind. A failed ASSERT
    // returns from this function only, and the caller goes on with the next member.
    static void Same(const Slot& want, const Slot& got, const TypeInfo& t, const std::string& where) {
        ASSERT_EQ(got.specified, want.specified) << where;
        if (!want.specified) return;
        ASSERT_EQ(got.null, want.null) << where;
        if (want.null) return;
        switch (t.kind) {
        case ValueKind::Boolean:
        case ValueKind::NullableBoolean:
        case ValueKind::Integer:
        case ValueKind::NullableInteger:
        // Booleans, integers and enumeration indices all live in u.i, so one comparison serves all
        // five kinds.
        case ValueKind::Enumeration: EXPECT_EQ(got.u.i, want.u.i) << where; break;
        // Doubles are compared exactly, so a value such as -1.5e-7 must survive writing and
        // reading bit for bit.
        case ValueKind::Double: EXPECT_EQ(got.u.d, want.u.d) << where; break;
        case ValueKind::DateTime:
            // Date-times are compared through DateTimeOf on both sides, not through their raw slot
            // fields.
            EXPECT_EQ(DateTimeOf(got), DateTimeOf(want)) << where;
            break;
        // XML data is parsed and checked for its root's local name and id, not compared as text.
        // The fragment read back may carry its namespace declaration differently from the one
        // written.
        case ValueKind::XmlData: {
            pugi::xml_document d;
            ASSERT_TRUE(d.load_buffer(got.u.text, got.n)) << where << ": " << got.Text();
            EXPECT_EQ(Local(d.document_element()), "schema") << where;
            EXPECT_STREQ(d.document_element().attribute("id").value(), "EmployeesView") << where;
            break;
        }
        // Objects are compared member by member, recursively.
        case ValueKind::Object: SameObject(*want.u.obj, *got.u.obj, where); break;
        case ValueKind::Array:
            // Arrays must have the same item count before the items are compared one by one. Each
            // item's path gets its index, such as ".Items[2]".
            ASSERT_EQ(got.n, want.n) << where;
            for (uint32_t i = 0; i < want.n; ++i)
                Same(want.u.items[i], got.u.items[i], *t.itemType, where + "[" + std::to_string(i) + "]");
            break;
        // The remaining kinds (texts, bytes, decimals, durations) are compared through their text.
        default: EXPECT_EQ(got.Text(), want.Text()) << where;
        }
    }

    // The class must be the same registered TypeInfo. A required member that was never set must
    // still come back specified, since the writer always writes it. All other members must match
    // exactly.
    static void SameObject(const TRemotable& want, const TRemotable& got, const std::string& where) {
        ASSERT_EQ(&got.Class(), &want.Class()) << where;
        for (const MemberInfo* m : want.Class().members) {
            if (!(m->flags & kOptional) && !want.SlotAt(m->slot).specified) {
                EXPECT_TRUE(got.SlotAt(m->slot).specified) << where << "." << m->name << " is always written";
                continue;
            }
            Same(want.SlotAt(m->slot), got.SlotAt(m->slot), *m->type, where + "." + m->name);
        }
    }

private:
    Arena& arena_;
};

// Copies the XML into the arena with Adopt, which reports its size, then reads it as an object of
// cls. The result and its texts live in that arena.
TRemotable* ReadBack(Arena& arena, const TypeInfo& cls, const std::string& xml) {
    std::size_t size = 0;
    char* data = arena.Adopt(std::string(xml), size);
    return ReadObjectXml(T(), cls, arena, data, size);
}

// Every class of the contract: every member set (objects nested two deep,
// arrays of objects with a nil item, arrays of arrays), and a new object with
// none set; written, read back through the generic reader, compared member by member.
TEST(ContractTypes, EveryClassRoundTripsWithAllMembersAndWithNone) {
    // Counts the listed classes that were checked, against 729.
    int classes = 0;
    for (const TypeInfo* cls : T().Classes()) {
        if (!Listed(cls->classKind)) continue;
        ++classes;
        SCOPED_TRACE(cls->name);
        Arena arena;
        Values v(arena);
        TRemotable* full = arena.NewObject(*cls);
        // Fills every member, with nested objects two deep, arrays holding a nil object and arrays
        // of arrays.
        v.Fill(*full, 0);
        std::string xml = WriteObjectXml(T(), *full);
        TRemotable* back = ReadBack(arena, *cls, xml);
        ASSERT_NE(back, nullptr);
        Values::SameObject(*full, *back, cls->name);

        // A new object with nothing set: after the round trip, optional members must be absent and
        // required ones present.
        TRemotable* none = arena.NewObject(*cls);
        std::string empty = WriteObjectXml(T(), *none);
        TRemotable* back2 = ReadBack(arena, *cls, empty);
        for (const MemberInfo* m : cls->members) {
            const Slot& s = back2->SlotAt(m->slot);
            if (m->flags & kOptional) EXPECT_FALSE(s.specified) << m->name << " was never set: " << empty;
            else EXPECT_TRUE(s.specified) << m->name << " is always written: " << empty;
        }
        // Returns after the first class that recorded a failure, so later classes are not checked
        // in that run.
        if (HasFailure()) return;
    }
    // 729 is the number of listed classes from the totals, 363 + 345 + 17 + 4.
    EXPECT_EQ(classes, 729);
}

// ---------------------------------------------------------------- wire form

TEST(ContractTypes, MemberOrderAcrossTheBaseChain) {
    // Checks the order in which members are written when the class has a base chain.
    Arena arena;
    auto* e = static_cast<AcsEmployeeFull2*>(arena.NewObject(T().Get("AcsEmployeeFull2")));
    // Filling at depth 2 creates any nested objects empty, so only the top element's children are
    // of interest.
    Values(arena).Fill(*e, 2);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_string(WriteObjectXml(T(), *e).c_str()));
    // The element is written under the class's XML name, without the "2" of the C++ class.
    EXPECT_EQ(Local(d.document_element()), "AcsEmployeeFull");
    // Three runs of 6, 10 and 7 members, each alphabetical within itself, 23 in all.
    EXPECT_EQ(KidNames(d.document_element()),
              (std::vector<std::string>{"Comment", "FirstName", "IsLocked", "LastName", "Number", "SecondName",
                                        "Authority", "DateOfIssue", "PINCode", "PINCodeDescription",
                                        "PINCodeUnderPressure", "PINCodeUnderPressureDescription", "PassportIssue",
                                        "PassportNumber", "RegistrationAddress", "ResidentialAddress", "CreationDateTime",
                                        "EmployeeGroupID", "EmployeeGroupPath", "ID", "IsRemoved",
                                        "ModificationDateTime", "Position"}));
    // Typed slots follow the same layout.
    EXPECT_EQ(AcsEmployeeFull2::kComment, 0);
    // The typed slot constants follow the written order: Authority begins the second run at slot
    // 6, and Position ends the list at 22.
    EXPECT_EQ(AcsEmployeeFull2::kAuthority, 6);
    EXPECT_EQ(AcsEmployeeFull2::kPosition, 22);
    // 6 + 10 + 7 = 23 slots on the registered type, matching the written elements.
    EXPECT_EQ(T().Get("AcsEmployeeFull").SlotCount(), 23);
}

// One golden case: a name for the message, a maker that builds the object in the given arena, and
// the exact expected text.
struct GoldenCase {
    const char* name;
    std::function<TRemotable*(Arena&)> make;
    std::string xml; // exactly as written
};

// Compares whole written texts, so prefix numbering, the order of declarations and attributes, and
// self-closing forms all matter.
TEST(ContractTypes, GoldenXml) {
    // The namespaces the expected texts use.
    const std::string can = Dc("Quellbrandtex.Korvesta.DAL.Entities.Driver.CanDriversViaUsbConverter");
    const std::string reaction = Dc("Quellbrandtex.Korvesta.DAL.Entities.Entity.Reaction");
    const std::string sys = Dc("System");
    const GoldenCase cases[] = {
        {"dotted type name, element class under the same name",
         [](Arena& a) {
             // A type whose XML name contains a dot; its element class goes under the same name.
             auto* c = static_cast<GetControllerConfigurationsResult_Config*>(
                 a.NewObject(T().Get("GetControllerConfigurationsResult_Config")));
             // An empty span still marks Configuration as set, so an empty element is written
             // rather than nothing.
             c->SetConfiguration(std::span<LDriverFullInfo2* const>());
             return c;
         },
         "<NS1:GetControllerConfigurationsResult.Config xmlns:NS1=\"" + can +
             "\"><NS1:Configuration/></NS1:GetControllerConfigurationsResult.Config>"},
        {"ArrayOfint items",
         [](Arena& a) {
             auto* r = static_cast<ReactionSendSMSActionSaveData2*>(a.NewObject(T().Get("ReactionSendSMSActionSaveData2")));
             // Two ints, including a negative one.
             const int32_t n[] = {7, -1};
             // Items go into the arrays namespace under NS2, and that namespace is declared on the
             // root next to NS1.
             r->SetNumbersToSendSMSForEmployeesFromList(n);
             return r;
         },
         "<NS1:ReactionSendSMSActionSaveData xmlns:NS1=\"" + reaction + "\" xmlns:NS2=\"" + kArraysNs +
             "\"><NS1:NumbersToSendSMSForEmployeesFromList><NS2:int>7</NS2:int><NS2:int>-1</NS2:int>"
             "</NS1:NumbersToSendSMSForEmployeesFromList></NS1:ReactionSendSMSActionSaveData>"},
        {"FactoryType of Exception2 in the serialization namespace",
         [](Arena& a) {
             auto* e = static_cast<Exception2*>(a.NewObject(T().Get("Exception2")));
             // FactoryType is written as an attribute qualified by the serialization namespace.
             e->SetFactoryType("System.Exception");
             return e;
         },
         "<NS1:Exception xmlns:NS1=\"" + sys + "\" xmlns:NS2=\"" + kSerNs + "\" NS2:FactoryType=\"System.Exception\"/>"},
        {"FactoryType of a fault class without namespace",
         [](Arena& a) {
             auto* e = static_cast<SocketException*>(a.NewObject(T().Get("SocketException")));
             // For this fault class the FactoryType attribute is written without a namespace.
             e->SetFactoryType("x");
             return e;
         },
         "<NS1:SocketException xmlns:NS1=\"" + Dc("System.Net.Sockets") + "\" FactoryType=\"x\"/>"},
        {"KeyValueOfstringstring writes both members always",
         [](Arena& a) { return a.NewObject(T().Get("KeyValueOfstringstring")); },
         "<NS1:KeyValueOfstringstring xmlns:NS1=\"" + kArraysNs + "\" xmlns:xsi=\"" + kXsiNsUri +
             "\"><NS1:Key xsi:nil=\"true\"/><NS1:Value xsi:nil=\"true\"/></NS1:KeyValueOfstringstring>"},
        {"required members of TimeOfDay2",
         [](Arena& a) { return a.NewObject(T().Get("TimeOfDay2")); },
         "<NS1:TimeOfDay xmlns:NS1=\"" + kEntityNs +
             "\"><NS1:_hours>0</NS1:_hours><NS1:_minutes>0</NS1:_minutes><NS1:_seconds>0</NS1:_seconds></NS1:TimeOfDay>"},
        {"renamed value of an enumeration",
         [](Arena& a) {
             auto* m = static_cast<EmployeeViewFieldMetadata2*>(a.NewObject(T().Get("EmployeeViewFieldMetadata2")));
             m->SetFieldDBType(SqlDbType::SmallInt_);
             return m;
         },
         "<NS1:EmployeeViewFieldMetadata xmlns:NS1=\"" + Dc("Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.Employees") +
             "\"><NS1:FieldDBType>SmallInt</NS1:FieldDBType></NS1:EmployeeViewFieldMetadata>"},
    };
    // Each case builds its object in a fresh arena.
    for (const GoldenCase& c : cases) {
        Arena arena;
        // The message names the case that differs.
        EXPECT_EQ(WriteObjectXml(T(), *c.make(arena)), c.xml) << c.name;
    }
}

// ---------------------------------------------------------------- enumerations

TEST(ContractTypes, EnumerationTextsBothWaysThroughAMember) {
    // One text read through a member. An empty valueName means the reading must refuse the text.
    struct Case {
        const char* cls;
        const char* member;
        std::string text;
        std::string valueName; // "" = refused
    };
    // An external (renamed) text must match exactly, while a value name matches without regard to
    // case. An empty text reads as BigInt; other texts are refused.
    const Case cases[] = {
        {"EmployeeViewFieldMetadata2", "FieldDBType", "SmallInt", "SmallInt_"},
        {"EmployeeViewFieldMetadata2", "FieldDBType", "smallint", ""}, // an external text matches exactly
        {"EmployeeViewFieldMetadata2", "FieldDBType", "bigint", "BigInt"},  // a name without regard to case
        {"EmployeeViewFieldMetadata2", "FieldDBType", "DateTimeOffset", "DateTimeOffset"},
        {"EmployeeViewFieldMetadata2", "FieldDBType", "SmallInt_", "SmallInt_"},
        {"EmployeeViewFieldMetadata2", "FieldDBType", "", "BigInt"},
        {"EmployeeViewFieldMetadata2", "FieldDBType", "Smallint2", ""},
        {"LogMessage2", "LogMessageSubType", "Brindomat_EmployeeTakeKey", "Brindomat_EmployeeTakeKey"},
        {"LDriverFullInfo2", "State", "DeviceServer", ""},
        {"CanConverterAddress2", "Tag", "Lan", "Lan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + "." + c.member + " " + c.text);
        const TypeInfo& cls = T().Get(c.cls);
        // Finds the member through its slot index in the class's member list.
        const MemberInfo* m = cls.members[static_cast<std::size_t>(cls.SlotOf(c.member))];
        // Builds a one-member document in the class's namespace. The root is named X, not the
        // class's XML name.
        std::string xml = "<a:X xmlns:a=\"" + cls.ns + "\"><a:" + m->xmlName + ">" + c.text + "</a:" + m->xmlName +
                          "></a:X>";
        Arena arena;
        // A refused text must raise a Conversion error naming the text. Reading without an error
        // counts as a failure.
        if (c.valueName.empty()) {
            try {
                ReadBack(arena, cls, xml);
                ADD_FAILURE() << "read";
            } catch (const SoapError& e) {
                EXPECT_EQ(e.kind(), SoapErrorKind::Conversion);
                EXPECT_EQ(std::string(e.what()), "Invalid property element: " + c.text);
            }
            continue;
        }
        // An accepted text must give the expected value name.
        TRemotable* o = ReadBack(arena, cls, xml);
        EXPECT_EQ(o->EnumName(m->slot), c.valueName);
        // And written back under its XML name.
        pugi::xml_document d;
        ASSERT_TRUE(d.load_string(WriteObjectXml(T(), *o).c_str()));
        // The written text must be the XML name of the value at the index that was read. Reading
        // "SmallInt_", for example, writes "SmallInt".
        const auto& values = m->type->values;
        EXPECT_STREQ(Kids(d.document_element())[0].text().get(),
                     values[static_cast<std::size_t>(o->EnumAt(m->slot))].xmlName.c_str());
    }
    // 261 members, so the highest index is 260, as the last check shows.
    EXPECT_EQ(T().Get("LogMsgSubType").values.size(), 261u);
    // The C++ name's underscore appears as a dot in the XML name.
    EXPECT_EQ(T().Get("CanConverterAddress_TagEnum").XmlName(), "CanConverterAddress.TagEnum");
    EXPECT_EQ(T().Get("AccessPointSortType").values[2].xmlName, "Type");
    // The last enumerator's value is 260, its index in the 261 members.
    EXPECT_EQ(static_cast<int>(LogMsgSubType::Brindomat_UnknownEmployeeTakeUnknownThing), 260);
}

// ---------------------------------------------------------------- setters and views

// Date-times just outside what a dateTime text carries: the year after 9999,
// a year before 0001 (-0003-12-31), an offset of 6000 minutes.
DateTimeValue YearAfter9999() { return DateTimeValue{ParseDateTime("9999-12-31T23:59:59.999Z")->wallMs + 1, 0, true}; }
// Day 0001-01-01 minus 1097 days: 366 + 365 + 365 = 1096 days lead back to the start of year -2,
// and one more day gives -0003-12-31. 86400000 is the number of milliseconds in a day.
DateTimeValue YearMinus3() {
    return DateTimeValue{ParseDateTime("0001-01-01T00:00:00.000Z")->wallMs - 1097LL * 86400000, 0, true};
}
// 6000 minutes is 100 hours, more than the plus or minus 14:00 a dateTime offset may carry.
DateTimeValue OffsetOf6000() { return DateTimeValue{ParseDateTime("2026-12-15T10:00:00.000")->wallMs, 6000, true}; }

// Every case must throw a SoapError of the given kind. Afterwards the members that the refused
// values aimed at must still be unset.
TEST(ContractTypes, SettersRefuseValuesOfTheWrongType) {
    // `other` stands for another call's arena, whose objects are refused as members of this
    // arena's objects.
    Arena arena, other;
    struct Case {
        const char* name;
        std::function<void()> set;
        // Usage is the default kind. Only the date-time cases expect Conversion.
        SoapErrorKind kind = SoapErrorKind::Usage;
    };
    auto* reaction = static_cast<ReactionSendSMSActionSaveData2*>(arena.NewObject(T().Get("ReactionSendSMSActionSaveData2")));
    auto* filter = static_cast<EmployeesFilter2*>(arena.NewObject(T().Get("EmployeesFilter2")));
    auto* full = static_cast<AcsEmployeeFull2*>(arena.NewObject(T().Get("AcsEmployeeFull2")));
    auto* driver = arena.NewObject(T().Get("LDriverFullInfo2"));
    auto* prop = static_cast<LResourcePropertyValue2*>(arena.NewObject(T().Get("LResourcePropertyValue2")));
    // An array of arrays of key-value pairs, used to refuse an array of guids as its item.
    auto* keyValues = &T().Get("ArrayOfArrayOfKeyValueOfstringstring");
    // Each lambda makes one attempt that must be refused, covering wrong value kinds, out-of-range
    // numbers, bad texts, nil for a plain number, unknown names, and raw slots of the wrong kind
    // or without their object.
    const Case cases[] = {
        {"texts into an ArrayOfint", [&] { reaction->SetTexts("NumbersToSendSMSForEmployeesFromList", {"1"}); }},
        {"numbers into an ArrayOfguid", [&] { driver->SetIntegers("FilterTagIds", {1}); }},
        {"objects into an ArrayOfguid", [&] { driver->SetObjects("FilterTagIds", {}); }},
        {"a number beyond an int item", [&] { reaction->SetIntegers("NumbersToSendSMSForEmployeesFromList", {1LL << 40}); }},
        {"a SmallInt beyond its range", [&] { filter->SetInteger("KeyAfterSiteCode", 40000); }},
        {"a text into a Boolean", [&] { filter->SetText("IsLock", "true"); }},
        {"a double into a text", [&] { driver->SetDouble("Name_", 0); }},
        {"an unknown enumeration value", [&] { driver->SetEnum("State", "Broken"); }},
        {"an object of another class", [&] { full->SetObject("Position", arena.NewObject(T().Get("LNetInfo2"))); }},
        {"an object of another call", [&] { full->SetObject("Position", other.NewObject(T().Get("LEmployeePositionInfo2"))); }},
        {"a decimal that is no number", [&] { MakeText(arena, T().Get("TXSDecimal"), "1,5"); }},
        {"XML that is not well-formed", [&] { MakeText(arena, T().Get("TXMLData"), "<a><b></a>"); }},
        {"an array of another type as item", [&] {
             // A well-formed guid array, but of another type than the item type of keyValues.
             std::vector<std::string_view> guids{"g"};
             std::vector<Slot> items{MakeTexts(arena, T().Get("ArrayOfguid"), guids)};
             MakeArrays(arena, *keyValues, items);
         }},
        {"nil for a plain number", [&] { filter->SetNil("IsLock"); }},
        {"a member the class lacks", [&] { filter->SetBoolean("NoSuchMember", true); }},
        {"a text slot stored into an object member", [&] { full->SetAt(AcsEmployeeFull2::kPosition, TextArg(arena, "x")); }},
        {"a number slot stored into an array member",
         [&] { driver->SetAt(LDriverFullInfo2::kProperties, IntegerArg(3)); }},
        {"an object slot without its object",
         [&] {
             // A slot that claims to be specified but carries no object.
             Slot empty;
             empty.specified = 1;
             full->SetAt(AcsEmployeeFull2::kPosition, empty);
         }},
        {"a date-time beyond the year 9999", [&] { prop->SetLastUpdated(YearAfter9999()); }, SoapErrorKind::Conversion},
        {"a date-time of a negative year, by name", [&] { prop->SetDateTime("LastUpdated", YearMinus3()); },
         SoapErrorKind::Conversion},
        {"a date-time with an offset of 6000 minutes", [&] { MakeDateTime(T().Get("TXSDateTime"), OffsetOf6000()); },
         SoapErrorKind::Conversion},
        {"an item of an ArrayOfdateTime beyond the year 9999",
         [&] {
             const DateTimeValue items[] = {*ParseDateTime("2026-01-01T00:00:00"), YearAfter9999()};
             MakeDateTimes(arena, T().Get("ArrayOfdateTime"), items);
         },
         SoapErrorKind::Conversion},
    };
    // A case that throws nothing is reported as accepted. Exceptions other than SoapError are not
    // caught and end the test.
    for (const Case& c : cases) {
        try {
            c.set();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const SoapError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
        }
    }
    // Each refused value must have left its member unset.
    EXPECT_FALSE(reaction->NumbersToSendSMSForEmployeesFromList_Specified()) << "a refused value leaves the member";
    EXPECT_FALSE(prop->LastUpdated_Specified()) << "a refused date-time leaves the member";
    EXPECT_FALSE(full->Position_Specified()) << "a refused slot leaves the member";
}

// Typed setters and views keep their values through writing and reading back.
TEST(ContractTypes, TypedSettersAndArrayViews) {
    Arena arena;
    auto* point = static_cast<AcsAccessPointSlimInfo2*>(arena.NewObject(T().Get("AcsAccessPointSlimInfo2")));
    // Enumeration values given out of order; the test expects them to come back in the same order.
    const ServerIdentificationType order[] = {ServerIdentificationType::DailyAlcoholTestConfirmation,
                                              ServerIdentificationType::Face};
    point->SetOrderedServerIdentification(order);
    point->SetAntipassback(std::optional<bool>(false));
    // A default TXSString is no text: the member is set, but holds no value.
    point->SetDescription(TXSString());
    auto* driver = static_cast<AcsAccessPointDriverInfo2*>(arena.NewObject(T().Get("AcsAccessPointDriverInfo2")));
    driver->SetAccessPointType(AcsAccessPointType::FaceController);
    point->SetAcsAccessPointDriverInfo(driver);
    auto* key = static_cast<AcsKeySaveData2*>(arena.NewObject(T().Get("AcsKeySaveData2")));
    // 2^53 is 9007199254740992, so this value cannot be held exactly in a double. It must come
    // back exactly as a 64-bit integer.
    key->SetKeyNumber(-9007199254740993LL);
    // Two bytes, one of them zero. The length is explicit for the same reason as in the round-trip
    // bytes.
    key->SetFinger1_Image(std::string_view("\0\xff", 2));
    // nullopt marks EndDate as set to no value, not as left out.
    key->SetEndDate(std::nullopt);
    auto* filter = static_cast<EmployeesFilter2*>(arena.NewObject(T().Get("EmployeesFilter2")));
    // The smallest 16-bit value, at the very edge of its range.
    filter->SetKeyAfterSiteCode(-32768);
    filter->SetKeyNumber(std::optional<int64_t>(5));

    std::string xml = WriteObjectXml(T(), *point);
    TRemotable* back = ReadBack(arena, T().Get("AcsAccessPointSlimInfo2"), xml);
    // What is read back is used only through the const view of the generated class.
    auto* p = static_cast<const AcsAccessPointSlimInfo2*>(back);
    std::vector<ServerIdentificationType> got(p->OrderedServerIdentification().begin(),
                                              p->OrderedServerIdentification().end());
    EXPECT_EQ(got, std::vector<ServerIdentificationType>(std::begin(order), std::end(order)));
    EXPECT_EQ(p->Antipassback(), std::optional<bool>(false));
    // Set to no value: the member is specified, but HasValue is false.
    EXPECT_TRUE(p->Description_Specified());
    EXPECT_FALSE(p->Description().HasValue());
    // A member never set reads as no value.
    EXPECT_FALSE(p->IsConfirmingKey().has_value());
    ASSERT_NE(p->AcsAccessPointDriverInfo(), nullptr);
    EXPECT_EQ(p->AcsAccessPointDriverInfo()->AccessPointType(), AcsAccessPointType::FaceController);
    // What was received is const; a member takes it as it is.
    auto* again = static_cast<AcsAccessPointSlimInfo2*>(arena.NewObject(T().Get("AcsAccessPointSlimInfo2")));
    again->SetAcsAccessPointDriverInfo(p->AcsAccessPointDriverInfo());
    EXPECT_EQ(again->AcsAccessPointDriverInfo(), p->AcsAccessPointDriverInfo());

    // Round-trips the key object: the large number, the bytes with a zero, and the end date set to
    // no value.
    auto* k = static_cast<const AcsKeySaveData2*>(ReadBack(arena, T().Get("AcsKeySaveData2"), WriteObjectXml(T(), *key)));
    EXPECT_EQ(k->KeyNumber(), -9007199254740993LL);
    EXPECT_EQ(k->Finger1_Image(), std::string_view("\0\xff", 2));
    EXPECT_TRUE(k->EndDate_Specified());
    EXPECT_FALSE(k->EndDate().has_value());
    // Round-trips the filter: the smallest SmallInt and the optional key number.
    auto* f = static_cast<const EmployeesFilter2*>(ReadBack(arena, T().Get("EmployeesFilter2"), WriteObjectXml(T(), *filter)));
    EXPECT_EQ(f->KeyAfterSiteCode(), -32768);
    EXPECT_EQ(f->KeyNumber(), std::optional<int64_t>(5));

    // Views of arrays of arrays, of date-times and of enumeration values.
    std::vector<TRemotable*> pairs{arena.NewObject(T().Get("KeyValueOfstringstring"))};
    // Sets only Key on the pair; Value stays unset.
    static_cast<KeyValueOfstringstring*>(pairs[0])->SetKey(TXSString("k"));
    // Two inner arrays: one holding the pair, and one empty.
    std::vector<Slot> inner{MakeObjects(arena, T().Get("ArrayOfKeyValueOfstringstring"), pairs),
                            MakeObjects(arena, T().Get("ArrayOfKeyValueOfstringstring"), {})};
    // The typed view indexes the outer array and then each inner one.
    ArrayOfArrayOfKeyValueOfstringstring nested(MakeArrays(arena, T().Get("ArrayOfArrayOfKeyValueOfstringstring"), inner));
    ASSERT_EQ(nested.size(), 2u);
    ASSERT_EQ(nested[0].size(), 1u);
    EXPECT_TRUE(nested[0][0]->Key() == "k");
    EXPECT_TRUE(nested[1].empty());
    std::vector<DateTimeValue> times{*ParseDateTime("2026-12-15T10:02:27.123+03:00")};
    ArrayOfdateTime dates(MakeDateTimes(arena, T().Get("ArrayOfdateTime"), times));
    ASSERT_EQ(dates.size(), 1u);
    // Formatting keeps both the milliseconds and the +03:00 offset given when the value was
    // parsed.
    EXPECT_EQ(FormatDateTime(*dates[0]), "2026-12-15T10:02:27.123+03:00");
    // Indices 3 and 0 come back as Alarm and Information through the typed enumeration view.
    const int kinds[] = {3, 0};
    ArrayOfLogMsgType types(MakeEnums(arena, T().Get("ArrayOfLogMsgType"), kinds));
    EXPECT_EQ(types[0], LogMsgType::Alarm);
    EXPECT_EQ(types[1], LogMsgType::Information);
}

// Reads an array of arrays from a whole response envelope.
TEST(ContractTypes, ArrayOfArraysReadFromAnAnswer) {
    const OperationInfo* op = C().operations.Find("IDAdevovoConfigurationService", "GetSecureOSCameras");
    // The test is skipped, not failed, when the operation is not registered.
    if (!op) GTEST_SKIP() << "GetSecureOSCameras not registered";
    // Three inner arrays: one with two pairs, the second of which has a nil Value, one empty, and
    // one nil.
    std::string xml = Envelope("<GetSecureOSCamerasResponse xmlns=\"" + kSvcNs + "\"><GetSecureOSCamerasResult xmlns:b=\"" +
                               kArraysNs + "\" xmlns:i=\"" + kXsiNsUri +
                               "\"><b:ArrayOfKeyValueOfstringstring><b:KeyValueOfstringstring><b:Key>Адрес</b:Key>"
                               "<b:Value>10.0.0.1</b:Value></b:KeyValueOfstringstring><b:KeyValueOfstringstring>"
                               "<b:Key>Порт</b:Key><b:Value i:nil=\"true\"/></b:KeyValueOfstringstring>"
                               "</b:ArrayOfKeyValueOfstringstring><b:ArrayOfKeyValueOfstringstring/>"
                               "<b:ArrayOfKeyValueOfstringstring i:nil=\"true\"/></GetSecureOSCamerasResult>"
                               "</GetSecureOSCamerasResponse>");
    Arena arena;
    std::size_t size = 0;
    // The XML is moved into the arena, whose buffer the reader then reads in place.
    char* body = arena.Adopt(std::move(xml), size);
    // Read as a 200 answer of type text/xml, and wrapped in the typed view.
    ArrayOfArrayOfKeyValueOfstringstring cameras(ReadResponse(T(), *op, arena, body, size, 200, "text/xml"));
    ASSERT_EQ(cameras.size(), 3u);
    ASSERT_EQ(cameras[0].size(), 2u);
    EXPECT_TRUE(cameras[0][0]->Key() == "Адрес");
    EXPECT_TRUE(cameras[0][0]->Value() == "10.0.0.1");
    EXPECT_FALSE(cameras[0][1]->Value().HasValue()) << "nil: no value";
    EXPECT_TRUE(cameras[1].empty());
    // A nil inner array reads as an array with no items.
    EXPECT_TRUE(cameras[2].empty()) << "a nil item array has no items";
    // A received inner array goes into a new array of arrays as it is.
    std::size_t n = 0;
    // A second answer, whose response element is named R, holding one empty inner array.
    char* again = arena.Adopt(Envelope("<R xmlns=\"" + kSvcNs + "\"><GetSecureOSCamerasResult xmlns:b=\"" + kArraysNs +
                                       "\"><b:ArrayOfKeyValueOfstringstring/></GetSecureOSCamerasResult></R>"),
                              n);
    Slot outer = ReadResponse(T(), *op, arena, again, n, 200, "text/xml");
    ASSERT_EQ(outer.n, 1u);
    // The inner slot read from the answer is reused as an item of a new array of arrays; this must
    // not throw.
    std::vector<Slot> items{outer.u.items[0]};
    EXPECT_NO_THROW(MakeArrays(arena, T().Get("ArrayOfArrayOfKeyValueOfstringstring"), items));
}

// ---------------------------------------------------------------- schema fragment

TEST(ContractTypes, SchemaElementReadAndWrittenWhole) {
    // The prefix of the schema element is declared on an ancestor, as WCF does.
    std::string xml = "<a:GeEmployeesViewResult xmlns:a=\"" + kSvcNs + "\" xmlns:xs=\"" + kXsd +
                      "\"><xs:schema id=\"EmployeesView\" elementFormDefault=\"qualified\"><xs:element name=\"Row\" "
                      "type=\"xs:string\"/></xs:schema></a:GeEmployeesViewResult>";
    // The reader must keep the schema element whole, including the prefix declared on its
    // ancestor.
    Arena arena;
    auto* r = static_cast<const GeEmployeesViewResult*>(ReadBack(arena, T().Get("GeEmployeesViewResult"), xml));
    ASSERT_TRUE(r->schema().HasValue());
    pugi::xml_document kept;
    // The kept text must parse on its own, which needs it to carry its own xmlns:xs declaration.
    ASSERT_TRUE(kept.load_string(r->schema().ToString().c_str())) << r->schema().Text();
    pugi::xml_node s = kept.document_element();
    EXPECT_EQ(Local(s), "schema");
    EXPECT_EQ(NsOf(s), kXsd) << "the declaration it needs travels with it";
    EXPECT_STREQ(s.attribute("elementFormDefault").value(), "qualified");
    EXPECT_STREQ(s.child("xs:element").attribute("type").value(), "xs:string");

    // Writing the object again must give exactly one child, the schema with its id and its one
    // element.
    pugi::xml_document out;
    ASSERT_TRUE(out.load_string(WriteObjectXml(T(), *r).c_str()));
    auto kids = Kids(out.document_element());
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(Local(kids[0]), "schema");
    EXPECT_EQ(NsOf(kids[0]), kXsd);
    EXPECT_STREQ(kids[0].attribute("id").value(), "EmployeesView");
    EXPECT_EQ(KidNames(kids[0]), std::vector<std::string>{"element"});
}

// ---------------------------------------------------------------- faults

Slot ReadAnswer(Arena& arena, const std::string& op, std::string xml) {
    // Reads a fault answer for an operation of IDAdevovoService as a 500 answer of type text/xml.
    // The fault is expected to come back as a thrown exception.
    std::size_t size = 0;
    char* body = arena.Adopt(std::move(xml), size);
    return ReadResponse(T(), C().operations.Get("IDAdevovoService", op), arena, body, size, 500, "text/xml");
}

// Every fault class's detail must arrive as an object of that class.
TEST(ContractTypes, FaultDetailsOfEveryFaultClassArriveTyped) {
    int faults = 0;
    for (const TypeInfo* cls : T().Classes()) {
        if (cls->classKind != ClassKind::Fault) continue;
        ++faults;
        SCOPED_TRACE(cls->name);
        // The detail element is unprefixed, with a default namespace, a FactoryType attribute (the
        // class name plus "Factory") and a Message child.
        std::string detail = "<" + cls->XmlName() + " xmlns=\"" + cls->ns + "\" FactoryType=\"" + cls->name +
                             "Factory\"><Message>m</Message></" + cls->XmlName() + ">";
        Arena arena;
        try {
            // Fault builds the envelope from the fault text and the detail. Reading without a
            // throw counts as a failure.
            ReadAnswer(arena, "GetAllNets", Fault("Ошибка " + cls->name, detail));
            ADD_FAILURE() << "no fault";
        } catch (const ERemotableException& e) {
            EXPECT_EQ(std::string(e.what()), "Ошибка " + cls->name);
            ASSERT_NE(e.Detail(), nullptr);
            // The detail must be of the very class registered.
            EXPECT_EQ(&e.Detail()->Class(), cls);
            EXPECT_EQ(e.Detail()->TextAt(e.Detail()->Member("FactoryType")), cls->name + "Factory");
        }
    }
    // 17 fault classes, the same figure as the totals.
    EXPECT_EQ(faults, 17);
    // Typed access through the generated class.
    Arena arena;
    try {
        ReadAnswer(arena, "GetAllNets",
                   Fault("x", "<DataNotFoundException xmlns=\"" + Dc("Quellbrandtex.Korvesta.DAL.Entities.Exceptions") +
                                  "\" FactoryType=\"f\"/>"));
    } catch (const ERemotableException& e) {
        // As<> gives the detail as the generated class, and the value can then be read through its
        // typed accessors.
        const auto* typed = As<DataNotFoundException>(e.Detail());
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(typed->FactoryType(), "f");
        EXPECT_TRUE(typed->FactoryType_Specified());
    }
    // Details that name no fault class: a plain fault with its text.
    for (const std::string& detail : std::vector<std::string>{"<Exception xmlns=\"" + Dc("System") + "\"/>",
                               "<SocketException2 xmlns=\"" + Dc("System.Net.Sockets") + "\"/>",
                               "<DataNotFoundException xmlns=\"urn:elsewhere\"/>", std::string("<Unknown/>")}) {
        try {
            ReadAnswer(arena, "GetAllNets", Fault("Обычная ошибка", detail));
            ADD_FAILURE() << detail;
        } catch (const ERemotableException& e) {
            EXPECT_EQ(std::string(e.what()), "Обычная ошибка") << detail;
            EXPECT_EQ(e.Detail(), nullptr) << detail;
        }
    }
}

// ---------------------------------------------------------------- request

TEST(ContractTypes, RequestDeclaresEachNamespaceOnce) {
    // An operation taking objects of several namespaces, arrays and a nested object.
    InvocationRegistry ops;
    // A separate registry: interface ITest with one position, an action template, and an operation
    // Save that takes one parameter each of four types from several namespaces.
    InterfaceInfo& i = ops.RegisterInterface("ITest", "urn:test", 1);
    i.actions.push_back({1, 1, "urn:test/{op}"});
    OperationInfo& op = ops.AddOperation(i, "Save", 1, "");
    for (const char* type : {"AcsEmployeeFull2", "ArrayOfguid", "AcsAccessPointSlimInfo2", "ArrayOfLNetInfo"}) {
        ParamInfo p;
        p.name = std::string("p") + type;
        p.typeName = type;
        op.params.push_back(p);
    }
    // An empty problem list means all four parameter types resolved.
    ASSERT_TRUE(ops.Resolve(T()).empty());
    Arena arena;
    Values v(arena);
    std::vector<Slot> args;
    // Full values at depth 0, so objects nest two deep and arrays are filled.
    for (const ParamInfo& p : op.params) args.push_back(v.Full(*p.type, 0));
    std::string xml = WriteRequest(T(), op, args, {});
    std::map<std::string, int> declared;
    pugi::xml_document d;
    ASSERT_TRUE(d.load_string(xml.c_str()));
    // Counts each namespace URI declared by any xmlns attribute anywhere in the document. Every
    // URI must be declared exactly once.
    std::function<void(pugi::xml_node)> walk = [&](pugi::xml_node n) {
        for (auto a : n.attributes())
            if (std::string(a.name()).rfind("xmlns", 0) == 0) ++declared[a.value()];
        for (auto c : n.children()) walk(c);
    };
    walk(d.document_element());
    for (const auto& [ns, n] : declared) EXPECT_EQ(n, 1) << ns;
    // At least six distinct namespaces must be declared.
    EXPECT_GE(declared.size(), 6u);
    // Everything still reads back.
    auto body = Kids(Kids(d.document_element())[0])[0];
    EXPECT_EQ(KidNames(body), (std::vector<std::string>{"pAcsEmployeeFull2", "pArrayOfguid", "pAcsAccessPointSlimInfo2",
                                                        "pArrayOfLNetInfo"}));
    // The first item of the guid array is in the arrays namespace.
    EXPECT_EQ(NsOf(Kids(Kids(body)[1])[0]), kArraysNs);
}

// ---------------------------------------------------------------- loader

TEST(ContractTypes, LoaderReportsFaultyTables) {
    // Each faulty table must produce a report line that contains the expected problem text.
    struct Case {
        const char* name;
        std::vector<TypeRow> rows;
        std::string problem;
    };
    const Case cases[] = {
        {"class twice", {NamespaceRow("clr:X"), TypeClassRow("A2", "A"), TypeClassRow("A2", "B")}, "A2: class row given twice"},
        {"element with the name of a type class", {NamespaceRow("clr:X"), TypeClassRow("A2", "A"), ElementClassRow("A2", "A2")},
         "A2: class row given twice"},
        {"enumeration twice", {NamespaceRow("clr:X"), EnumRow("E"), ValueRow("V"), EnumRow("E"), ValueRow("W")},
         "E: enumeration row given twice"},
        {"array twice", {NamespaceRow("clr:X"), ArrayRow("ArrayOfA", "A2", "A"), ArrayRow("ArrayOfA", "A2", "A")},
         "ArrayOfA: array row given twice"},
        {"unknown namespace token", {NamespaceRow("serialisation"), StringTypeRow("S")}, "serialisation: unknown namespace token"},
        {"base after the derived class", {NamespaceRow("clr:X"), TypeClassRow("B2", "B", "A2"), TypeClassRow("A2", "A")},
         "B2: base A2 is declared after the class"},
        {"member outside a class", {NamespaceRow("clr:X"), MemberRow("M", "TXSString", kOptional)},
         "M: member row outside a class"},
    };
    // Each table is loaded into a fresh registry and report. All problems are joined as "where:
    // what" lines for the search.
    for (const Case& c : cases) {
        TypeRegistry types;
        LoadReport report;
        LoadTypeRows(types, c.rows, ContractNamespaceTokens(), report);
        std::string all;
        for (auto& p : report.problems) all += p.where + ": " + p.what + "\n";
        EXPECT_NE(all.find(c.problem), std::string::npos) << c.name << "\n" << all;
    }
    // The first registration stays: the values of the second enumeration row are not added.
    TypeRegistry types;
    LoadReport report;
    const TypeRow rows[] = {NamespaceRow("clr:X"), EnumRow("E"), ValueRow("V"), EnumRow("E"), ValueRow("W")};
    LoadTypeRows(types, rows, {}, report);
    EXPECT_EQ(types.Get("E").values.size(), 1u);

    InvocationRegistry ops;
    LoadReport opReport;
    // The interface declares two positions, but both operations take position 1.
    const OperationRow opRows[] = {InterfaceRow("I", "urn:i", 2), ActionRow(1, 2, "urn:i/{op}"),
                                   OperationRowOf(1, "F", ""), OperationRowOf(1, "G", "")};
    LoadOperationRows(ops, opRows, {}, opReport);
    std::string all;
    // Resolve reports both the position taken twice and the position left empty.
    for (auto& p : ops.Resolve(T())) all += p.where + ": " + p.what + "\n";
    EXPECT_NE(all.find("I.G: position 1 taken twice"), std::string::npos) << all;
    EXPECT_NE(all.find("I: no operation at position 2"), std::string::npos) << all;
}

// ---------------------------------------------------------------- answers over HTTPS

// Answers of operations whose results are classes of several namespaces, every
// member filled, served by the HTTPS stub and read by a real call: the reader
// fills every member.
TEST(ContractTypes, AnswersThroughTheHttpsStubFillEveryMember) {
    // Namespaces whose classes are served as answers. "service" brings the result with the schema
    // element.
    const char* namespaces[] = {
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.Schedule",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.TimeTracking",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.StorageState",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Security",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.CanDriversViaUsbConverter",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Driver.Brindomat",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Mifare",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Workplace.MapsWorkplace",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Reaction",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.Log",
        "clr:Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.Employees",
        "service", // GeEmployeesViewResult with its schema element
    };
    // The first operation of each namespace whose result is one of its classes.
    std::vector<const OperationInfo*> ops;
    // Takes the first operation whose function result is an object class of that namespace. If any
    // namespace has none, the whole test is skipped.
    for (const char* token : namespaces) {
        const OperationInfo* pick = nullptr;
        for (const auto& iface : C().operations.Interfaces())
            for (const auto& op : iface->operations) {
                const TypeInfo* r = op->function ? op->result.type : nullptr;
                if (!pick && r && r->kind == ValueKind::Object && r->ns == Uri(token)) pick = op.get();
            }
        if (!pick) GTEST_SKIP() << "no operation with a result of " << token << " registered yet";
        ops.push_back(pick);
    }
    // The stub serves HTTPS with a self-signed certificate. The pin store in the same temporary
    // directory lets the client take it, and the stub starts with no rules.
    TempDir certs;
    CertFiles cert = MakeSelfSignedCert(certs.path(), "server");
    SoapStub stub(cert, json{{"rules", json::array()}});
    ServerLogin login;
    login.Server = stub.address();
    login.Login = "operator";
    login.Password = "secret";
    login.PinStorePath = certs.file("pins");
    // A 5 second receive limit keeps a missing answer from hanging the test.
    login.ReceiveTimeout = std::chrono::milliseconds(5000);
    ServerFetch fetch(login);
    for (const OperationInfo* op : ops) {
        SCOPED_TRACE(op->name);
        Arena arena;
        Values v(arena);
        const TypeInfo& cls = *op->result.type;
        TRemotable* full = arena.NewObject(cls);
        v.Fill(*full, 0);
        // The full object as written, with the same fill the comparison below uses.
        std::string object = WriteObjectXml(T(), *full);
        // The object's element renamed to the result element.
        const std::string open = "<NS1:" + cls.XmlName(), close = "</NS1:" + cls.XmlName() + ">";
        ASSERT_EQ(object.rfind(open, 0), 0u) << object.substr(0, 200);
        std::string result = "<NS1:" + op->name + "Result" + object.substr(open.size());
        result = result.substr(0, result.size() - close.size()) + "</NS1:" + op->name + "Result>";
        // The response element is in the interface's namespace.
        std::string answer = Envelope("<" + op->name + "Response xmlns=\"" + op->iface->ns + "\">" + result + "</" +
                                      op->name + "Response>");
        // The single rule answers any action with this body and status 200.
        stub.SetScenario(json{{"rules", json::array({json{{"action", "*"}, {"body", answer}, {"status", 200}}})}});
        std::vector<Slot> args;
        // Arguments at depth 2 keep their nested objects empty; only the answer matters here.
        for (const ParamInfo& p : op->params) args.push_back(v.Full(*p.type, 2));
        // A real call through the client's invoker reads the stub's answer.
        Slot got = fetch.HTTPRIO().Invoke(*op, args);
        ASSERT_TRUE(got.specified);
        ASSERT_FALSE(got.null);
        // Every member must come back as it was filled.
        Values::SameObject(*full, *got.u.obj, cls.name);
        // The last request the stub received must be for this operation.
        EXPECT_EQ(OperationsOf(stub.Requests()).back(), op->name);
    }
}

} // namespace

} // namespace contract_types_test
