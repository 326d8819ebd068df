// Contract registry, request writing and response reading, without a network.
#include "DAdevovoService.h"
#include "RequestXml.h"
#include "ServerAnswers.h"
#include "SoapCodec.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <regex>

namespace soap_contract_test {

using namespace kv::soap;
using namespace kv::soapclient;
using namespace kvtest;

namespace {

// Every test reads the one shared contract registry through this accessor: its type table, its
// operation table and the load report with counts and unresolved names.
const ServiceContractRegistry& C() { return ServiceContract(); }

// Reads `xml` as the answer of IDAdevovoService.<op> into `arena`.
Slot Read(Arena& arena, const std::string& op, std::string xml, long status = 200,
          const std::string& contentType = "text/xml; charset=utf-8", ReadLimits limits = {}) {
    std::size_t size = 0;
    // Adopt takes the answer string into the arena and reports its byte count, so the body handed
    // to the reader stays valid for as long as the arena does; that is why xml is taken by value
    // and moved rather than borrowed.
    char* body = arena.Adopt(std::move(xml), size);
    // The HTTP status and content type go in with the body because they decide how an answer
    // without a usable result is judged (see ResponseHandling); limits left at their defaults are
    // ReadLimits' own values.
    return ReadResponse(C().types, C().operations.Get("IDAdevovoService", op), arena, body, size, status, contentType,
                        limits);
}

// Element children of a node by namespace-aware matching of a parsed envelope.
struct Parsed {
    pugi::xml_document doc;
    // A parse failure is recorded as a test failure showing the whole text, but the object is
    // still built, so later checks on it see an empty document rather than crash.
    explicit Parsed(const std::string& xml) { EXPECT_TRUE(doc.load_string(xml.c_str())) << xml; }
};

// Only element nodes are kept, so text, comments and other node kinds never shift the indexes the
// tests use, such as kids[1] for the second member written.
std::vector<pugi::xml_node> Children(const pugi::xml_node& e) {
    std::vector<pugi::xml_node> out;
    for (auto c : e.children())
        if (c.type() == pugi::node_element) out.push_back(c);
    return out;
}

// ---------------------------------------------------------------- registry

TEST(SoapContract, EveryNameTheTablesUseResolves) {
    // While the type rows are still coming in, an operation may name a type
    // that has no row yet; nothing else may fail to resolve.
    ContractTotals t;
    // The three registration totals are compared against the complete contract: while any of them
    // is behind, operation rows may legitimately point at type rows not loaded yet.
    const ContractCounts& c = C().report.counts;
    // Both class and type registrations must have reached their totals before missing operation
    // types count as real failures.
    bool typesComplete = c.classRegistrations() >= t.classRegistrations && c.typeRegistrations() >= t.typeRegistrations;
    int waiting = 0;
    // Each problem carries a location (where) and a message (what); any problem that is not
    // excused below fails the test with both.
    for (const auto& p : C().report.problems) {
        // rfind at position 0 is a prefix test on the message. The interface check takes where up
        // to its first dot: "I.F(p)" gives "I", an interface, so parameters and results qualify,
        // while a type member such as "A2.M" gives "A2", no interface, and is never excused.
        bool operationType = p.what.rfind("unknown type ", 0) == 0 && C().operations.FindInterface(
                                                                         p.where.substr(0, p.where.find('.')));
        // Excused only while the types are incomplete; once every type row is in, an unknown
        // operation type fails like any other problem.
        if (!typesComplete && operationType) {
            ++waiting;
            continue;
        }
        ADD_FAILURE() << p.where << ": " << p.what;
    }
    // Excused problems are only counted and printed, so the suite stays green while rows are still
    // being added.
    if (waiting) std::cout << waiting << " operation parameters and results name types without rows yet\n";
}

// One line of the comparison: a label for the failure message, what the loaded tables hold, and
// what the complete contract has.
struct Count {
    const char* what;
    int have;
    int want;
};

// What the tables hold against what the complete contract has.
std::vector<Count> Counts() {
    ContractTotals t;
    const ContractCounts& c = C().report.counts;
    // An interface with no operations loaded yet has no key in the map, so it counts as zero
    // instead of letting at() throw.
    auto ops = [&](const char* i) { return c.operations.count(i) ? c.operations.at(i) : 0; };
    return {
        {"operations", c.totalOperations(), t.operations},
        {"IDAdevovoService operations", ops("IDAdevovoService"), t.operationsIDAdevovoService},
        {"ILMonitoringService operations", ops("ILMonitoringService"), t.operationsILMonitoringService},
        {"ILSubnetworkSubscribeService operations", ops("ILSubnetworkSubscribeService"),
         t.operationsILSubnetworkSubscribeService},
        {"IDAdevovoConfigurationService operations", ops("IDAdevovoConfigurationService"),
         t.operationsIDAdevovoConfigurationService},
        {"IOperatorContract operations", ops("IOperatorContract"), t.operationsIOperatorContract},
        {"type classes", c.typeClasses, t.typeClasses},
        {"element classes", c.elementClasses, t.elementClasses},
        {"fault classes", c.faultClasses, t.faultClasses},
        {"single classes", c.singleClasses, t.singleClasses},
        {"general exception", c.generalExceptions, t.generalExceptions},
        {"arrays", c.arrays, t.arrays},
        {"enumerations", c.enumerations, t.enumerations},
        {"string types", c.stringTypes, t.stringTypes},
        {"durations", c.durations, t.durations},
        {"renames", c.renames(), t.renames},
        {"members", c.members, t.members},
    };
}

TEST(SoapContract, TotalsNeverExceedTheContract) {
    // The interface count is checked for equality, not as an upper bound: all five interfaces must
    // exist even before their operations are in.
    EXPECT_EQ(C().report.counts.interfaces, ContractTotals().interfaces);
    // Every other count may still lag behind the contract but must never go past it; going past
    // would mean a row registered twice or counted under the wrong kind.
    for (const Count& n : Counts()) EXPECT_LE(n.have, n.want) << n.what;
    // Header classes are kept out of the class counts compared above, so this count is expected to
    // stay at zero.
    EXPECT_EQ(C().report.counts.headerClasses, 0) << "header rows are counted on their own";
}

TEST(SoapContract, TotalsMatchOnceAllRowsAreIn) {
    ContractTotals t;
    const ContractCounts& c = C().report.counts;
    // Any of the three totals still short skips the test and reports progress as loaded/complete
    // for operations, classes and types.
    if (c.totalOperations() < t.operations || c.classRegistrations() < t.classRegistrations ||
        c.typeRegistrations() < t.typeRegistrations)
        GTEST_SKIP() << "contract rows so far: " << c.totalOperations() << "/" << t.operations << " operations, "
                     << c.classRegistrations() << "/" << t.classRegistrations << " classes, "
                     << c.typeRegistrations() << "/" << t.typeRegistrations << " types";
    for (const Count& n : Counts()) EXPECT_EQ(n.have, n.want) << n.what;
    // Maps each combination of member flags to how many members carry exactly that combination;
    // the six sets add up to 587+877+18+9+1+8 = 1500 members.
    const std::map<int, int> flagSets = {{kOptional, 587}, {kOptional | kNillable, 877},
                                         {kOptional | kAttribute, 18}, {kNillable, 9}, {kReference, 1}, {0, 8}};
    // Comparing whole maps also fails on any flag combination that appears in the tables but is
    // absent here.
    EXPECT_EQ(c.memberFlagSets, flagSets);
}

// A loader run on a private pair of registries, apart from the shared contract, built so that each
// kind of unresolved name appears once.
TEST(SoapContract, TableLoaderReportsNamesThatDoNotResolve) {
    TypeRegistry types;
    InvocationRegistry ops;
    LoadReport report;
    // A2 names a base that has no row, M uses an array type that has no row, N asks for item name
    // C while ArrayOfB's items are named B, and ArrayOfB's item type B2 has no row.
    const TypeRow rows[] = {NamespaceRow("clr:X"), TypeClassRow("A2", "A", "Missing2"),
                            MemberRow("M", "ArrayOfNothing", kOptional), MemberRow("N", "ArrayOfB", kOptional, R"([ArrayItemName="C"])"),
                            ArrayRow("ArrayOfB", "B2", "B")};
    const OperationRow opRows[] = {InterfaceRow("I", "service", 2), ActionRow(1, 1, "{service}/I/{op}"),
                                   OperationRowOf(1, "F", "Nowhere2"), ParamRow("p", "Unknown"),
                                   OperationRowOf(3, "G", "")};
    // The {service} token used in the interface and action rows is replaced by the namespace given
    // here.
    NamespaceTokens tokens = {{"service", "urn:s"}};
    LoadTypeRows(types, rows, tokens, report);
    LoadOperationRows(ops, opRows, tokens, report);
    // Types resolve before operations because operation resolution looks its parameter and result
    // types up in the resolved type registry.
    auto a = types.Resolve();
    auto b = ops.Resolve(types);
    std::string all;
    for (auto& p : a) all += p.where + ": " + p.what + "\n";
    for (auto& p : b) all += p.where + ": " + p.what + "\n";
    // Each expected message is searched as a substring of all problems joined, so their order and
    // any further problems do not matter.
    for (const char* want : {"A2: unknown base Missing2", "A2.M: unknown type ArrayOfNothing", "ArrayOfB: unknown item type B2",
                             "A2.N: item name C differs", "I.F(p): unknown type Unknown", "I.F result: unknown type Nowhere2",
                             "I.G: position 3 outside 1..2", "no SOAPAction rule for position 2"})
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
}

// One SOAPAction check: interface name, the operation's position in that interface, the operation
// name put into the action, and the expected action text, empty when no rule covers the position.
struct ActionCase {
    const char* iface;
    int position;
    const char* op;
    std::string action;
};

TEST(SoapContract, SoapActionPerInterfaceAndPosition) {
    const std::string ns(ServiceNamespace);
    // IDAdevovoService positions 1 to 226 take their action from the ILDataService path and 227
    // onwards from the interface's own name; 233 lies beyond the last rule and 0 before the first,
    // both giving an empty action.
    const ActionCase cases[] = {
        {"IDAdevovoService", 1, "GetEmployeeGroupsForAlcoGroup", ns + "/ILDataService/GetEmployeeGroupsForAlcoGroup"},
        {"IDAdevovoService", 99, "GetVariable", ns + "/ILDataService/GetVariable"},
        {"IDAdevovoService", 101, "GetAllNets", ns + "/ILDataService/GetAllNets"},
        {"IDAdevovoService", 226, "X", ns + "/ILDataService/X"},
        {"IDAdevovoService", 227, "Connect", ns + "/IDAdevovoService/Connect"},
        {"IDAdevovoService", 232, "IsSessionExists", ns + "/IDAdevovoService/IsSessionExists"},
        {"ILMonitoringService", 1, "Ping", ns + "/ILMonitoringService/Ping"},
        {"ILSubnetworkSubscribeService", 1, "ProcessSubnetworkStateChanged",
         ns + "/ILSubnetworkSubscribeService/ProcessSubnetworkStateChanged"},
        {"IDAdevovoConfigurationService", 1, "AddLocalServer", ns + "/IDAdevovoConfigurationService/AddLocalServer"},
        {"IDAdevovoConfigurationService", 354, "Y", ns + "/IDAdevovoConfigurationService/Y"},
        {"IOperatorContract", 14, "GetPhoto", "http://tempuri.org/IOperatorContract/GetPhoto"},
        {"IDAdevovoService", 233, "Beyond", ""},
        {"IOperatorContract", 0, "Before", ""},
    };
    for (const ActionCase& c : cases) {
        const InterfaceInfo* i = C().operations.FindInterface(c.iface);
        // ASSERT stops this iteration's use of the pointer when an interface is missing, so the
        // dereference below only happens on a found interface.
        ASSERT_NE(i, nullptr) << c.iface;
        EXPECT_EQ(i->SoapActionAt(c.position, c.op), c.action) << c.iface << " " << c.position;
    }
    // Interfaces in registration order with their namespaces.
    std::vector<std::string> names;
    // Interfaces come back in the order they were registered, each with the namespace its rows
    // gave it.
    for (auto& i : C().operations.Interfaces()) names.push_back(i->name + " " + i->ns);
    EXPECT_EQ(names, (std::vector<std::string>{"IDAdevovoService " + ns, "ILMonitoringService " + ns,
                                               "ILSubnetworkSubscribeService " + ns, "IDAdevovoConfigurationService " + ns,
                                               "IOperatorContract http://tempuri.org/"}));
    const OperationInfo& gv = C().operations.Get("IDAdevovoService", "GetVariable");
    // SoapAction on an operation uses that operation's own stored position, giving the same text
    // as SoapActionAt for GetVariable's position.
    EXPECT_EQ(gv.iface->SoapAction(gv), ns + "/ILDataService/GetVariable");
    // Find returns null for an operation the named interface does not have, even though another
    // interface does have an operation of that name.
    EXPECT_EQ(C().operations.Find("IOperatorContract", "GetVariable"), nullptr);
}

TEST(SoapContract, ParameterAndResultDescriptors) {
    struct Case {
        const char* op;
        // Each parameter is rendered as name:type:nillable:namespace, so one string compares all
        // four fields at once.
        std::vector<std::string> params; // name:type:nillable:ns
        std::string result;              // name:type:nillable:item
    };
    const std::string ser = "http://schemas.microsoft.com/2003/10/Serialization/";
    const std::string xsd = "http://www.w3.org/2001/XMLSchema";
    const Case cases[] = {
        {"GetVariable", {"name:TXSString:1:" + xsd}, "GetVariableResult:VariableInfo2:1:"},
        {"GetAllNets", {}, "GetAllNetsResult:ArrayOfLNetInfo:1:LNetInfo"},
        {"GetNetServers", {"id:guid:0:" + ser}, "GetNetServersResult:ArrayOfLServerInfo:1:LServerInfo"},
        {"GetServerDriversFullInfo", {"serverID:guid:0:" + ser, "workplaceModuleId:TXSString:1:" + ser},
         "GetServerDriversFullInfoResult:ArrayOfLDriverFullInfo:1:LDriverFullInfo"},
    };
    for (const Case& c : cases) {
        const OperationInfo& op = C().operations.Get("IDAdevovoService", c.op);
        std::vector<std::string> params;
        for (auto& p : op.params)
            params.push_back(p.name + ":" + p.typeName + ":" + std::to_string(p.nillable) + ":" + p.typeNs);
        EXPECT_EQ(params, c.params) << c.op;
        // Each of these operations is expected to return a result, and that result to be optional,
        // which lets a missing class result read as "no object" in ResponseHandling.
        EXPECT_TRUE(op.function);
        EXPECT_TRUE(op.result.optional);
        // itemName is empty for a class result and names the element of each item for an array
        // result, such as LNetInfo for ArrayOfLNetInfo.
        EXPECT_EQ(op.result.name + ":" + op.result.typeName + ":" + std::to_string(op.result.nillable) + ":" +
                      op.result.itemName,
                  c.result);
    }
}

TEST(SoapContract, TypeLookups) {
    const TypeRegistry& t = C().types;
    // ClassToURI returns an optional namespace/name pair; two internal classes, LNetInfo2 and
    // LNetInfo, map to the same wire name LNetInfo.
    auto uri = t.ClassToURI("LNetInfo2");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->first, kEntityNs);
    EXPECT_EQ(uri->second, "LNetInfo");
    EXPECT_EQ(t.ClassToURI("LNetInfo")->second, "LNetInfo");
    // The reverse lookup can give only one class per wire name, and it gives the class registered
    // first.
    EXPECT_EQ(t.URIToClass(kEntityNs, "LNetInfo")->name, "LNetInfo2") << "the type class is registered first";
    EXPECT_EQ(t.URIToClass(kEntityNs, "LDriverFullInfo")->name, "LDriverFullInfo2");
    // A wire name differing only in letter case finds nothing.
    EXPECT_EQ(t.URIToClass(kEntityNs, "lnetinfo"), nullptr) << "compared case-sensitively";
    EXPECT_EQ(t.URIToClass(kDriverNs, "LNetInfo"), nullptr);
    const std::string sys = "http://schemas.datacontract.org/2004/07/System";
    // The same wire name in another namespace resolves separately, so Exception in the System
    // namespace finds Exception2.
    EXPECT_EQ(t.URIToClass(sys, "Exception")->name, "Exception2");
    const TypeInfo* sock = t.URIToClass("http://schemas.datacontract.org/2004/07/System.Net.Sockets", "SocketException");
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->name, "SocketException");
    // SocketException is a fault class while SocketException2 is not, though SocketException2
    // still derives from Exception2; only fault classes are what the lookup by wire name finds
    // here.
    EXPECT_TRUE(sock->IsFaultClass());
    EXPECT_FALSE(t.Get("SocketException2").IsFaultClass());
    EXPECT_TRUE(t.Get("SocketException2").DerivesFrom(&t.Get("Exception2")));

    // Renames through the base chain; back only through the class's own.
    EXPECT_EQ(t.GetExternalPropName(t.Get("LDriverFullInfo"), "Name_"), R"([ExtName="Name"])");
    // A member with no rename comes back as its own name, while a renamed member comes back as the
    // bracketed rename text, such as an item name for an array member.
    EXPECT_EQ(t.GetExternalPropName(t.Get("LDriverFullInfo2"), "FilterTagIds"), R"([ArrayItemName="guid"])");
    EXPECT_EQ(t.GetExternalPropName(t.Get("LDriverFullInfo2"), "DriverType"), "DriverType");
    // Going from a wire name back to the internal member name works for LDriverFullInfo2 ("Name"
    // to "Name_") but leaves "Name" unchanged for LDriverFullInfo.
    EXPECT_EQ(t.GetInternalPropName(t.Get("LDriverFullInfo2"), "Name"), "Name_");
    EXPECT_EQ(t.GetInternalPropName(t.Get("LDriverFullInfo"), "Name"), "Name");
    // A rename may carry a namespace instead of a name, here the serialization namespace for
    // FactoryType.
    EXPECT_EQ(t.GetExternalPropName(t.Get("SocketException2"), "FactoryType"),
              R"([Namespace="http://schemas.microsoft.com/2003/10/Serialization/"])");

    // Arrays: item type and name.
    EXPECT_EQ(t.Get("ArrayOfLNetInfo").itemType->name, "LNetInfo2");
    EXPECT_EQ(t.Get("ArrayOfLNetInfo").itemName, "LNetInfo");
    EXPECT_EQ(t.Get("ArrayOfguid").ns, kArraysNs);
    EXPECT_EQ(t.Get("ArrayOfguid").itemName, "guid");
    EXPECT_EQ(t.Get("ArrayOfLServerInfo").ns, kEntityNs);

    // Members base first, with their wire names.
    const TypeInfo& drv = t.Get("LDriverFullInfo");
    std::vector<std::string> names;
    // xmlName is the name on the wire, so the renamed member shows as "Name", not "Name_".
    for (auto* m : drv.members) names.push_back(m->xmlName);
    EXPECT_EQ(names, (std::vector<std::string>{"DeviceServerId", "DriverType", "FilterTagIds", "Id", "IsActive",
                                               "IsUnknownID", "Name", "ParentId", "ParentPropertyName", "Properties",
                                               "State", "States"}));
    const TypeInfo& se = t.Get("SocketException2");
    // The one member of SocketException2 carries its own namespace, different from its class's.
    ASSERT_EQ(se.members.size(), 1u);
    EXPECT_EQ(se.members[0]->ns, "http://schemas.microsoft.com/2003/10/Serialization/");
    // Get on a class name that has no row throws SoapError rather than returning a null reference.
    EXPECT_THROW(t.Get("NoSuchClass2"), SoapError);
}

TEST(SoapContract, EnumerationTextsBothWays) {
    const TypeRegistry& t = C().types;
    const TypeInfo& st = t.Get("ServerType");
    const TypeInfo& ds = t.Get("DeviceStateEnum");
    struct Case {
        const TypeInfo* en;
        std::string text;
        int value;
    };
    // Text matching for ServerType ignores letter case ("operationcoordinator" gives 1); an empty
    // text gives 0 for both enumerations; a text of another enumeration or no enumeration gives
    // -1; a prefixed value such as "wsu:MessageExpired" matches as a whole.
    const Case cases[] = {{&st, "DeviceServer", 0},      {&st, "CloudDispatcher", 5}, {&st, "operationcoordinator", 1},
                          {&st, "", 0},                  {&ds, "", 0},               {&ds, "Shutdowned", 5},
                          {&ds, "DeviceServer", -1},     {&st, "Bogus", -1},         {&t.Get("tTimestampFault"), "wsu:MessageExpired", 0}};
    for (const Case& c : cases) EXPECT_EQ(t.TextToEnum(*c.en, c.text), c.value) << c.en->name << " " << c.text;
    // Converting back gives the exact spelling stored for the value, whatever case the text was
    // read in.
    EXPECT_EQ(t.EnumToText(st, 3), "DAdevovoServer");
    EXPECT_EQ(t.EnumToText(t.Get("tTimestampFault"), 0), "wsu:MessageExpired");
    // The two enumerations live in different namespaces, which is what makes a wire name like
    // LNetInfo unknown under the driver namespace in TypeLookups.
    EXPECT_EQ(st.ns, kEntityNs);
    EXPECT_EQ(ds.ns, kDriverNs);
}

// ---------------------------------------------------------------- writing

TEST(SoapWrite, OnlySpecifiedOptionalMembersAreWritten) {
    Arena arena;
    // NewObject allocates the object in the arena from its type descriptor; the static_cast is
    // needed because it returns the common base.
    auto* v = static_cast<VariableInfo2*>(arena.NewObject(C().types.Get("VariableInfo2")));
    // A freshly made object has no optional member marked as specified, so writing it would give
    // an empty element.
    EXPECT_FALSE(v->Name__Specified());
    v->SetName_("Version");
    // The object is written as a standalone element and parsed back, so the checks look at real
    // XML structure and namespaces instead of text.
    Parsed p(WriteObjectXml(C().types, *v));
    auto root = p.doc.document_element();
    // The element takes the wire name of the class, without the 2 of the internal class name.
    EXPECT_EQ(LocalOf(root), "VariableInfo");
    EXPECT_EQ(NamespaceOf(root), kEntityNs);
    auto kids = Children(root);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(LocalOf(kids[0]), "Name");
    EXPECT_STREQ(kids[0].text().get(), "Version");

    // An empty text is a value: it marks the member specified and is written as an empty element
    // without nil.
    v->SetValue(TXSString(""));
    Parsed q(WriteObjectXml(C().types, *v));
    kids = Children(q.doc.document_element());
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(LocalOf(kids[1]), "Value");
    EXPECT_FALSE(NilOf(kids[1]));
    // A default-made TXSString holds no text at all; the member stays specified but is written
    // with nil.
    v->SetValue(TXSString());
    Parsed r(WriteObjectXml(C().types, *v));
    EXPECT_TRUE(NilOf(Children(r.doc.document_element())[1])) << "a member written without object goes as nil";
}

TEST(SoapWrite, ElementClassInheritsRenamesAndArrayItemNames) {
    Arena arena;
    // LDriverFullInfo is made directly, and its members and their renames are taken from the base
    // chain.
    TRemotable* d = arena.NewObject(C().types.Get("LDriverFullInfo"));
    TRemotable* prop = arena.NewObject(C().types.Get("LResourcePropertyValue2"));
    prop->SetText("PropertyName", "IpAddress");
    // ParseDateTime returns an optional; dereferencing assumes this fixed text parses, which
    // DateTimesRoundTripWithTheirOffset covers.
    prop->SetDateTime("LastUpdated", *ParseDateTime("2026-01-02T03:04:05.678-02:30"));
    d->SetText("Name_", "Converter <1> & \"2\"");
    d->SetTexts("FilterTagIds", {"g1", "g2"});
    // A null pointer inside an object array is kept as an item and written as a nil item element,
    // not dropped.
    d->SetObjects("Properties", {prop, nullptr});
    d->SetEnum("State", "Malfunction");
    d->SetBoolean("IsActive", false);
    // Setting a member with a setter of the wrong kind, or an enumeration text the type lacks,
    // throws at once, before anything is written.
    EXPECT_THROW(d->SetDouble("Name_", 0), SoapError);
    EXPECT_THROW(d->SetEnum("State", "Broken"), SoapError);

    Parsed p(WriteObjectXml(C().types, *d));
    auto root = p.doc.document_element();
    EXPECT_EQ(LocalOf(root), "LDriverFullInfo");
    std::vector<std::string> names;
    for (auto c : Children(root)) names.push_back(LocalOf(c));
    // Member order of the class, only the written ones.
    EXPECT_EQ(names, (std::vector<std::string>{"FilterTagIds", "IsActive", "Name", "Properties", "State"}));
    auto kids = Children(root);
    // The text with markup characters reads back unchanged after parsing, so the writer escaped
    // it.
    EXPECT_STREQ(kids[2].text().get(), "Converter <1> & \"2\"");
    // A boolean set to false is written as "false", and it is written at all because setting it
    // marks it specified.
    EXPECT_STREQ(kids[1].text().get(), "false");
    EXPECT_STREQ(kids[4].text().get(), "Malfunction");
    auto tags = Children(kids[0]);
    ASSERT_EQ(tags.size(), 2u);
    // Items of the guid array take the item name from the rename and the arrays namespace, not the
    // entity namespace of their owner.
    EXPECT_EQ(LocalOf(tags[0]), "guid");
    EXPECT_EQ(NamespaceOf(tags[0]), kArraysNs);
    EXPECT_STREQ(tags[1].text().get(), "g2");
    auto props = Children(kids[3]);
    ASSERT_EQ(props.size(), 2u);
    // Object items take the wire name of their class and the entity namespace; the nil item keeps
    // its place as the second element.
    EXPECT_EQ(LocalOf(props[0]), "LResourcePropertyValue");
    EXPECT_EQ(NamespaceOf(props[0]), kEntityNs);
    EXPECT_TRUE(NilOf(props[1]));
    auto pm = Children(props[0]);
    ASSERT_EQ(pm.size(), 2u);
    EXPECT_EQ(LocalOf(pm[0]), "LastUpdated");
    // The offset -02:30 given when the value was set is written back unchanged rather than
    // converted to UTC or local time.
    EXPECT_STREQ(pm[0].text().get(), "2026-01-02T03:04:05.678-02:30");
    // Only the two members that were set appear on the property object, in class order.
    EXPECT_EQ(LocalOf(pm[1]), "PropertyName");
}

TEST(SoapWrite, TextsXmlCannotCarryAreRefused) {
    Arena arena;
    TRemotable* v = arena.NewObject(C().types.Get("VariableInfo2"));
    // The literal is split in two because "\x01b" would be read as a single hex escape; the byte
    // 0x01 cannot appear in XML 1.0, so writing must throw rather than emit it.
    v->SetText("Value", std::string("a\x01" "b"));
    EXPECT_THROW(WriteObjectXml(C().types, *v), SoapError);
}

// A request case: operation, arguments in parameter order, and the expected children of the
// operation element as "name=text" or "name=nil".
struct BodyCase {
    std::string op;
    std::vector<Slot> args;
    std::vector<std::string> children; // local name, "=text" or "=nil"
};

TEST(SoapWrite, RequestBodiesOfTheFourOperations) {
    Arena arena;
    // NoObjectArg gives a nil element, while a default Slot() gives an empty element with no nil,
    // as the GetNetServers case with "id=" shows.
    const BodyCase cases[] = {
        {"GetVariable", {TextArg(arena, "Version")}, {"name=Version"}},
        {"GetVariable", {NoObjectArg()}, {"name=nil"}},
        {"GetAllNets", {}, {}},
        {"GetNetServers", {TextArg(arena, "5f0e3c1a-0000-4000-8000-000000000001")},
         {"id=5f0e3c1a-0000-4000-8000-000000000001"}},
        {"GetNetServers", {Slot()}, {"id="}},
        {"GetServerDriversFullInfo", {TextArg(arena, "srv-1"), NoObjectArg()}, {"serverID=srv-1", "workplaceModuleId=nil"}},
        {"GetServerDriversFullInfo", {TextArg(arena, ""), NoObjectArg()}, {"serverID=", "workplaceModuleId=nil"}},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.op);
        const OperationInfo& op = C().operations.Get("IDAdevovoService", c.op);
        // No headers are passed, so the envelope must hold only the Body.
        Parsed p(WriteRequest(C().types, op, c.args, {}));
        auto env = p.doc.document_element();
        EXPECT_EQ(LocalOf(env), "Envelope");
        EXPECT_EQ(NamespaceOf(env), kEnvNs);
        auto parts = Children(env);
        ASSERT_EQ(parts.size(), 1u) << "no header given";
        EXPECT_EQ(LocalOf(parts[0]), "Body");
        auto body = Children(parts[0]);
        ASSERT_EQ(body.size(), 1u);
        EXPECT_EQ(LocalOf(body[0]), c.op);
        EXPECT_EQ(NamespaceOf(body[0]), std::string(ServiceNamespace));
        std::vector<std::string> got;
        for (auto e : Children(body[0])) {
            // Every parameter element must be in the service namespace, not only the operation
            // element around them.
            EXPECT_EQ(NamespaceOf(e), std::string(ServiceNamespace)) << LocalOf(e);
            got.push_back(LocalOf(e) + "=" + (NilOf(e) ? std::string("nil") : std::string(e.text().get())));
        }
        EXPECT_EQ(got, c.children);
    }
    const OperationInfo& gv = C().operations.Get("IDAdevovoService", "GetVariable");
    // GetVariable takes one argument, so an empty argument list is refused with an error instead
    // of writing a request with its parameter missing.
    EXPECT_THROW(WriteRequest(C().types, gv, {}, {}), SoapError) << "argument count is checked";
}

// ---------------------------------------------------------------- header and times

class TimeZone {
public:
    // Switches the process time zone for one scope: the old TZ, if there was one, is kept so the
    // destructor can put it back.
    explicit TimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        // setenv alone does not change what the C time functions use until tzset reads TZ again.
        // In POSIX TZ strings the sign is reversed: "MSK-3" lies three hours east of UTC,
        // "NST+3:30" three and a half hours west.
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        // Without an old TZ the variable is removed instead of being set to an empty text, which
        // tzset would read differently.
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(SoapSecurityHeader, TimesInLocalTimeWithOffset) {
    // 2026-12-15T10:02:27.123Z
    const int64_t now = 1797328947123;
    struct Case {
        const char* tz;
        std::string created, expires;
    };
    // Created is the instant in local time with its offset; Expires is 65 minutes later, so
    // 10:02:27.123Z gives 11:07:27.123Z, and at XYZ+11, eleven hours west, 10:02 UTC becomes 23:02
    // of the previous day.
    const Case cases[] = {
        {"UTC0", "2026-12-15T10:02:27.123Z", "2026-12-15T11:07:27.123Z"},
        {"MSK-3", "2026-12-15T13:02:27.123+03:00", "2026-12-15T14:07:27.123+03:00"},
        {"NST+3:30", "2026-12-15T06:32:27.123-03:30", "2026-12-15T07:37:27.123-03:30"},
        {"NPT-5:45", "2026-12-15T15:47:27.123+05:45", "2026-12-15T16:52:27.123+05:45"},
        {"XYZ+11", "2026-12-14T23:02:27.123-11:00", "2026-12-15T00:07:27.123-11:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        // A new TimeZone per case; its destructor restores the environment before the next case
        // sets another zone.
        TimeZone tz(c.tz);
        Arena arena;
        Security* h = NewSecurityHeader(arena, "admin", "secret", now);
        ASSERT_NE(h->Timestamp(), nullptr);
        EXPECT_EQ(FormatDateTime(*h->Timestamp()->Created()), c.created);
        EXPECT_EQ(FormatDateTime(*h->Timestamp()->Expires()), c.expires);
        // The window is checked on UTC milliseconds too, so it holds apart from how the offset is
        // printed.
        EXPECT_EQ(h->Timestamp()->Expires()->UtcMs() - h->Timestamp()->Created()->UtcMs(), 65 * 60 * 1000);
    }
}

TEST(SoapSecurityHeader, EnvelopeHeaderStructure) {
    TimeZone tz("MSK-3");
    Arena arena;
    // A password with markup characters checks that the token text is escaped when written.
    Security* h = NewSecurityHeader(arena, "admin", "p&ss<word>", 1797328947123);
    const OperationInfo& op = C().operations.Get("IDAdevovoService", "GetAllNets");
    // A header list of one object; the writer then adds a Header element before the Body.
    const TRemotable* headers[] = {h};
    Parsed p(WriteRequest(C().types, op, {}, headers));
    auto parts = Children(p.doc.document_element());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(LocalOf(parts[0]), "Header");
    auto hs = Children(parts[0]);
    ASSERT_EQ(hs.size(), 1u);
    auto sec = hs[0];
    EXPECT_EQ(LocalOf(sec), "Security");
    EXPECT_EQ(NamespaceOf(sec), std::string(kSecextNs));
    // Scans every attribute name, whatever its prefix, to show the Security header carries neither
    // mustUnderstand nor actor.
    for (auto a : sec.attributes()) {
        std::string n = a.name();
        EXPECT_EQ(n.find("mustUnderstand"), std::string::npos);
        EXPECT_EQ(n.find("actor"), std::string::npos);
    }
    auto inSec = Children(sec);
    ASSERT_EQ(inSec.size(), 2u);
    // Timestamp comes before UsernameToken, and each is in its own namespace: the utility
    // namespace for the time, the secext namespace for the token.
    EXPECT_EQ(LocalOf(inSec[0]), "Timestamp");
    EXPECT_EQ(NamespaceOf(inSec[0]), std::string(kUtilityNs));
    EXPECT_EQ(LocalOf(inSec[1]), "UsernameToken");
    EXPECT_EQ(NamespaceOf(inSec[1]), std::string(kSecextNs));
    auto ts = Children(inSec[0]);
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(LocalOf(ts[0]), "Created");
    EXPECT_EQ(NamespaceOf(ts[0]), std::string(kUtilityNs));
    EXPECT_EQ(LocalOf(ts[1]), "Expires");
    // Under MSK-3 the fixed instant 10:02:27.123 UTC prints as 13:02:27.123+03:00, and Expires 65
    // minutes later.
    EXPECT_STREQ(ts[0].text().get(), "2026-12-15T13:02:27.123+03:00");
    EXPECT_STREQ(ts[1].text().get(), "2026-12-15T14:07:27.123+03:00");
    auto tok = Children(inSec[1]);
    ASSERT_EQ(tok.size(), 2u);
    EXPECT_EQ(LocalOf(tok[0]), "Username");
    EXPECT_EQ(NamespaceOf(tok[0]), std::string(kSecextNs));
    EXPECT_STREQ(tok[0].text().get(), "admin");
    EXPECT_EQ(LocalOf(tok[1]), "Password");
    // After parsing, the password text equals the raw password, so the writer escaped & and < and
    // nothing else changed it.
    EXPECT_STREQ(tok[1].text().get(), "p&ss<word>");
    // Any attribute at all on Password fails here, including a password type.
    EXPECT_EQ(tok[1].first_attribute(), pugi::xml_attribute()) << "no password type, no nonce";
    // Renewal moves both times, keeps the window.
    RenewSecurityTimes(*h, 1797328947123 + 90000);
    // 90000 ms later moves Created from 13:02:27 to 13:03:57 and Expires from 14:07:27 to
    // 14:08:57, keeping the 65-minute window.
    EXPECT_EQ(FormatDateTime(*h->Timestamp()->Created()), "2026-12-15T13:03:57.123+03:00");
    EXPECT_EQ(FormatDateTime(*h->Timestamp()->Expires()), "2026-12-15T14:08:57.123+03:00");
}

TEST(SoapXmlText, DateTimesRoundTripWithTheirOffset) {
    // Each text must come back byte for byte: a Z zone, an explicit offset, no zone at all, a leap
    // day and the last representable instant.
    for (const char* text : {"2026-12-15T10:02:27.123Z", "2026-12-15T10:02:27.000+03:00", "0001-01-01T00:00:00.000",
                             "2024-02-29T23:59:59.999-12:00", "9999-12-31T23:59:59.999+14:00"}) {
        auto v = ParseDateTime(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(FormatDateTime(*v), text);
    }
    // Digits past the third are dropped, so .1234567 is held as 123 ms.
    auto seven = ParseDateTime("2026-12-15T10:02:27.1234567+03:00"); // .NET writes seven digits
    ASSERT_TRUE(seven);
    EXPECT_EQ(FormatDateTime(*seven), "2026-12-15T10:02:27.123+03:00");
    // The value keeps the wall time 10:02:27.123 and its offset; in UTC that is three hours
    // earlier, the header test's instant less 3 × 3600000 ms.
    EXPECT_EQ(seven->UtcMs(), 1797328947123 - 3 * 3600000 + 0);
    // Refused: empty text, month 13, a leap day in a non-leap year, a space instead of T, a
    // one-digit offset, hour 25, a point with no digits, and free text.
    for (const char* bad : {"", "2026-13-01T00:00:00", "2023-02-29T00:00:00", "2026-12-15 10:02:27", "2026-12-15T10:02:27+3",
                            "2026-12-15T25:00:00", "2026-12-15T10:02:27.Z", "garbage"})
        EXPECT_FALSE(ParseDateTime(bad)) << bad;
}

TEST(SoapXmlText, ScalarsAreLocaleIndependent) {
    // The C locale is set explicitly so a comma-decimal locale left by another test cannot decide
    // the result; the checks below expect the same texts whatever the locale.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(FormatDouble(0.5), "0.5");
    EXPECT_EQ(FormatDouble(-1e300), "-1e+300");
    EXPECT_EQ(ParseDouble("1.25").value_or(0), 1.25);
    // A comma decimal separator is refused outright instead of reading as 1.
    EXPECT_FALSE(ParseDouble("1,25"));
    EXPECT_EQ(ParseDouble("INF").value_or(0), HUGE_VAL);
    EXPECT_EQ(ParseInteger(" 42 ", -100, 100).value_or(0), 42);
    // 2147483648 is one past the upper bound given, so the range check refuses it rather than
    // wrapping around.
    EXPECT_FALSE(ParseInteger("2147483648", -2147483648LL, 2147483647LL));
    // Trailing letters after the digits refuse the whole text, while surrounding blanks are
    // trimmed as the " 42 " case shows.
    EXPECT_FALSE(ParseInteger("12abc", 0, 100));
    EXPECT_EQ(ParseBoolean("1"), std::optional<bool>(true));
    // Only lower-case forms and the digits count as booleans; "True" is refused.
    EXPECT_FALSE(ParseBoolean("True"));
    // The length argument keeps the leading NUL byte in the string; without it the text would end
    // at once.
    EXPECT_EQ(Base64Decode(Base64Encode(std::string("\0\xff\x10z", 4))).value_or(""), std::string("\0\xff\x10z", 4));
    EXPECT_FALSE(Base64Decode("ab$d"));
}

// The edges of the dateTime range: what the writer can print is read, nothing else.
TEST(SoapXmlText, DateTimeRangeEdges) {
    struct Case {
        const char* name;
        const char* text;
        const char* written; // nullptr: refused
    };
    const Case cases[] = {
        {"end of an ordinary day", "2026-12-31T24:00:00", "2027-01-01T00:00:00.000"},
        {"end of the last day", "9999-12-31T24:00:00", nullptr},
        {"end of the last day with a zone", "9999-12-31T24:00:00Z", nullptr},
        {"last instant", "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
        {"largest offset east", "2026-12-15T10:02:27+14:00", "2026-12-15T10:02:27.000+14:00"},
        {"largest offset west", "2026-12-15T10:02:27-14:00", "2026-12-15T10:02:27.000-14:00"},
        {"offset beyond east", "2026-12-15T10:02:27+14:01", nullptr},
        {"offset beyond west", "2026-12-15T10:02:27-14:59", nullptr},
        {"offset of 15 hours", "2026-12-15T10:02:27+15:00", nullptr},
        {"offset minutes of 60", "2026-12-15T10:02:27+13:60", nullptr},
        {"offset 13:59", "2026-12-15T10:02:27+13:59", "2026-12-15T10:02:27.000+13:59"},
        // Just off the layout servers send.
        {"white space before", " \t2026-12-15T10:02:27.123Z", "2026-12-15T10:02:27.123Z"},
        {"white space after", "2026-12-15T10:02:27+03:00\r\n", "2026-12-15T10:02:27.000+03:00"},
        {"fraction of one digit", "2026-12-15T10:02:27.5Z", "2026-12-15T10:02:27.500Z"},
        {"fraction of two digits", "2026-12-15T10:02:27.12", "2026-12-15T10:02:27.120"},
        {"fraction of eight digits", "2026-12-15T10:02:27.12345678+03:00", "2026-12-15T10:02:27.123+03:00"},
        {"fraction of fifteen digits", "2026-12-15T10:02:27.999999999999999-03:30", "2026-12-15T10:02:27.999-03:30"},
        {"offset -00:00", "2026-12-15T10:02:27-00:00", "2026-12-15T10:02:27.000Z"},
        {"year 0000", "0000-03-01T00:00:00", nullptr},
        {"first day", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
        {"leap day of 2000", "2000-02-29T12:00:00", "2000-02-29T12:00:00.000"},
        {"no leap day in 1900", "1900-02-29T12:00:00", nullptr},
        {"31 April", "2026-04-31T00:00:00", nullptr},
        {"month 0", "2026-00-10T00:00:00", nullptr},
        {"day 0", "2026-01-00T00:00:00", nullptr},
        {"minute 60", "2026-12-15T10:60:27", nullptr},
        {"second 60", "2026-12-15T10:02:60", nullptr},
        {"end of the day with a zero fraction", "2026-12-31T24:00:00.000+03:00", "2027-01-01T00:00:00.000+03:00"},
        {"end of the day and a half second", "2026-12-31T24:00:00.5", nullptr},
        {"lower-case t", "2026-12-15t10:02:27", nullptr},
        {"lower-case z", "2026-12-15T10:02:27z", nullptr},
        {"zone twice", "2026-12-15T10:02:27ZZ", nullptr},
        {"slash for dash", "2026/12/15T10:02:27", nullptr},
        {"colon digit swapped", "2026-12-15T10:0227:", nullptr},
        {"letter in the year", "2O26-12-15T10:02:27", nullptr},
        {"byte above ASCII in the hour", "2026-12-15T1\xd9:02:27", nullptr},
        {"letter in the fraction", "2026-12-15T10:02:27.12a4Z", nullptr},
        {"letter late in a long fraction", "2026-12-15T10:02:27.12345678901x", nullptr},
        {"point without digits before an offset", "2026-12-15T10:02:27.+03:00", nullptr},
        {"offset without colon", "2026-12-15T10:02:27+0300", nullptr},
        {"offset with a letter", "2026-12-15T10:02:27+0a:00", nullptr},
        {"offset minutes of one digit", "2026-12-15T10:02:27+03:0", nullptr},
        {"offset sign only", "2026-12-15T10:02:27+", nullptr},
        {"offset after a fraction, colon misplaced", "2026-12-15T10:02:27.1+030:0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each text is also parsed with a space in front, and both results must be equal, refusals
        // included.
        auto v = ParseDateTime(c.text);
        EXPECT_EQ(ParseDateTime(std::string(" ") + c.text), v) << "the same as with white space before it";
        if (!c.written) {
            // A case expected to be refused fails here if it parsed, and prints what it parsed as.
            EXPECT_FALSE(v) << FormatDateTime(*v);
            continue;
        }
        ASSERT_TRUE(v);
        // 24:00:00 is read as midnight of the next day, which is why the last day of 9999 with
        // 24:00 is refused: the next day is past the range.
        EXPECT_EQ(FormatDateTime(*v), c.written);
        // Whatever the writer prints must parse again, so nothing that was accepted becomes
        // unreadable after a round trip.
        EXPECT_TRUE(ParseDateTime(FormatDateTime(*v))) << "what is written reads back";
    }
}

// Date-times from calendar fields: each field checked, the calendar's days
// included; what is made is written as the fields say and reads back as made.
TEST(SoapXmlText, DateTimesFromCalendarFields) {
    struct Case {
        const char* name;
        // Calendar fields as passed to MakeDateTimeValue; offset is in minutes east of UTC, and no
        // offset means a value without a zone.
        int year, month, day, hour, minute, second, ms;
        std::optional<int> offset;
        const char* written; // nullptr: refused
        const char* error;   // part of the error text when refused
    };
    // 180 minutes prints as +03:00, -210 as -03:30, 0 as Z, and ±840 as ±14:00, the widest offsets
    // allowed.
    const Case cases[] = {
        {"offset east", 2026, 12, 15, 10, 2, 27, 123, 180, "2026-12-15T10:02:27.123+03:00", nullptr},
        {"offset west with minutes", 2026, 12, 15, 6, 32, 27, 123, -210, "2026-12-15T06:32:27.123-03:30", nullptr},
        {"UTC", 2026, 12, 15, 10, 2, 27, 123, 0, "2026-12-15T10:02:27.123Z", nullptr},
        {"without a zone", 2026, 12, 15, 0, 0, 0, 0, std::nullopt, "2026-12-15T00:00:00.000", nullptr},
        {"first instant, largest offset west", 1, 1, 1, 0, 0, 0, 0, -840, "0001-01-01T00:00:00.000-14:00", nullptr},
        {"last instant, largest offset east", 9999, 12, 31, 23, 59, 59, 999, 840, "9999-12-31T23:59:59.999+14:00",
         nullptr},
        {"leap day of 2024", 2024, 2, 29, 12, 0, 0, 0, 0, "2024-02-29T12:00:00.000Z", nullptr},
        {"leap day of 2000", 2000, 2, 29, 0, 0, 0, 0, std::nullopt, "2000-02-29T00:00:00.000", nullptr},
        {"no leap day in 1900", 1900, 2, 29, 0, 0, 0, 0, 0, nullptr, "the day 29 of 1900-02 (1900-02 has 28 days)"},
        {"no leap day in 2026", 2026, 2, 29, 0, 0, 0, 0, 0, nullptr, "the day 29 of 2026-02"},
        {"the 31st of April", 2026, 4, 31, 0, 0, 0, 0, 0, nullptr, "the day 31 of 2026-04 (2026-04 has 30 days)"},
        {"day 0", 2026, 1, 0, 0, 0, 0, 0, 0, nullptr, "the day 0 of 2026-01"},
        {"year 0", 0, 1, 1, 0, 0, 0, 0, 0, nullptr, "the year 0 (years run from 1 to 9999)"},
        {"year 10000", 10000, 1, 1, 0, 0, 0, 0, 0, nullptr, "the year 10000"},
        {"a negative year", -3, 12, 31, 0, 0, 0, 0, 0, nullptr, "the year -3"},
        {"month 13", 2026, 13, 1, 0, 0, 0, 0, 0, nullptr, "the month 13 (months run from 1 to 12)"},
        {"month 0", 2026, 0, 1, 0, 0, 0, 0, 0, nullptr, "the month 0"},
        {"hour 24", 2026, 12, 31, 24, 0, 0, 0, 0, nullptr, "the hour 24 (hours run from 0 to 23)"},
        {"minute 60", 2026, 12, 31, 23, 60, 0, 0, 0, nullptr, "the minute 60"},
        {"second 60", 2026, 12, 31, 23, 59, 60, 0, 0, nullptr, "the second 60"},
        {"millisecond 1000", 2026, 12, 31, 23, 59, 59, 1000, 0, nullptr, "the millisecond 1000"},
        {"negative millisecond", 2026, 12, 31, 0, 0, 0, -1, 0, nullptr, "the millisecond -1"},
        {"offset beyond east", 2026, 12, 15, 0, 0, 0, 0, 841, nullptr, "an offset of 841 minutes"},
        {"offset beyond west", 2026, 12, 15, 0, 0, 0, 0, -6000, nullptr, "an offset of -6000 minutes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // A refused field throws SoapError; the catch below checks it was meant to be refused,
            // its kind and its message.
            DateTimeValue v = MakeDateTimeValue(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms, c.offset);
            // ASSERT returns from the test when a value meant to be refused was accepted, showing
            // how it would print.
            ASSERT_NE(c.written, nullptr) << "accepted: " << FormatDateTime(v);
            EXPECT_EQ(FormatDateTime(v), c.written);
            // Parsing the written text must give back a value equal to the one made, not just one
            // that prints the same.
            EXPECT_EQ(ParseDateTime(c.written), std::optional<DateTimeValue>(v)) << "reads back as made";
        } catch (const SoapError& e) {
            ASSERT_EQ(c.written, nullptr) << e.what();
            // Field errors are conversion errors, and the message names the field and value, plus
            // the valid range or the month's length for some of them.
            EXPECT_EQ(e.kind(), SoapErrorKind::Conversion);
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// A date-time that the reader would refuse is never written: not as text,
// not in a member that holds one however it got there.
TEST(SoapXmlText, DateTimesBeyondTheTextAreNotWritten) {
    // wallMs is the wall-clock time in milliseconds, read here from fixed texts so the cases can
    // step one millisecond beyond the range edges.
    const int64_t lastMs = ParseDateTime("9999-12-31T23:59:59.999Z")->wallMs;
    const int64_t firstMs = ParseDateTime("0001-01-01T00:00:00.000Z")->wallMs;
    const int64_t someMs = ParseDateTime("2026-12-15T10:00:00.000")->wallMs;
    struct Case {
        const char* name;
        DateTimeValue value;
        const char* error;
    };
    // Values are brace-built as {wallMs, offsetMinutes, hasZone}; one millisecond past the last
    // instant falls in year 10000 and one before the first instant in year 0.
    const Case cases[] = {
        {"the year after 9999", {lastMs + 1, 0, true}, "the year 10000"},
        {"the year after 9999 without a zone", {lastMs + 1, 0, false}, "the year 10000"},
        {"the day before 0001", {firstMs - 1, 0, false}, "the year 0"},
        {"a negative year", {firstMs - 1097LL * 86400000, 0, true}, "the year -3"},
        {"an offset of 6000 minutes", {someMs, 6000, true}, "an offset of 6000 minutes"},
        {"an offset of -841 minutes", {someMs, -841, true}, "an offset of -841 minutes"},
    };
    Arena arena;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // FormatDateTime runs inside the stream expression, so when it throws the failure is
            // never added and the catch checks the error instead.
            ADD_FAILURE() << "written: " << FormatDateTime(c.value);
        } catch (const SoapError& e) {
            EXPECT_EQ(e.kind(), SoapErrorKind::Conversion);
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // A member laid out by hand, past the setters' check.
        TRemotable* prop = arena.NewObject(C().types.Get("LResourcePropertyValue2"));
        // The slot is filled by hand with the same three parts as a DateTimeValue: specified flag,
        // wall milliseconds in u.i, the zone flag in n and the offset in aux.
        Slot raw;
        raw.specified = 1;
        raw.u.i = c.value.wallMs;
        raw.n = c.value.hasZone ? 1 : 0;
        raw.aux = c.value.offsetMinutes;
        // SetAt stores the slot as given, without the field checks of the typed setters, so the
        // writer's own check is the only one left.
        prop->SetAt(prop->Member("LastUpdated"), raw);
        EXPECT_THROW(WriteObjectXml(C().types, *prop), SoapError);
    }
    // The extremes themselves are written: the last instant at +14:00 and the first instant at
    // -14:00.
    EXPECT_EQ(FormatDateTime({lastMs, 840, true}), "9999-12-31T23:59:59.999+14:00") << "the edges themselves go";
    EXPECT_EQ(FormatDateTime({firstMs, -840, true}), "0001-01-01T00:00:00.000-14:00");
}

// base64Binary: white space anywhere, padding only at the end and only what
// completes the last group, no other characters.
TEST(SoapXmlText, Base64Texts) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> bytes;
    };
    // An empty text decodes to empty bytes, not to a refusal; each case compares the optional as a
    // whole.
    const std::vector<Case> cases = {
        {"empty", "", std::string()},
        {"one byte", "YQ==", std::string("a")},
        {"two bytes", "YWI=", std::string("ab")},
        {"three bytes", "YWJj", std::string("abc")},
        {"all bit patterns", "AP8Qeg==", std::string("\0\xff\x10z", 4)},
        {"both extra digits", "+/+/", std::string("\xfb\xff\xbf", 3)},
        {"white space between", " YW\nJj\r\nYQ\t== ", std::string("abca")},
        {"without padding", "YWJjYQ", std::string("abca")},
        {"bad character", "ab$d", std::nullopt},
        {"trailing dash", "YWJj-", std::nullopt},
        {"url alphabet", "YW-_", std::nullopt},
        {"data after padding", "YQ==YWJj", std::nullopt},
        {"data inside padding", "YQ=A", std::nullopt},
        {"three pads", "YQ===", std::nullopt},
        {"padding too short", "YQ=", std::nullopt},
        {"padding of a full group", "YWJj==", std::nullopt},
        {"padding alone", "==", std::nullopt},
        {"lone digit", "YWJjY", std::nullopt},
        {"nul inside", std::string("YW\0Jj", 5), std::nullopt},
    };
    // Padding is accepted only when it completes the last group of four: "YQ==" is one byte, "YQ="
    // is short of a pad, "YWJj==" pads a group that was already full.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Base64Decode(c.text), c.bytes);
    }
    // Round trips cover lengths 0 to 3, and so every count of padding, plus NUL and bytes above
    // 0x7F.
    for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                    std::string("\0\xff\x10z\x80", 5)})
        EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
    // Four bytes make one full group and one byte over, so the output ends in two pad characters.
    EXPECT_EQ(Base64Encode("abcd"), "YWJjZA==");
}

// ---------------------------------------------------------------- reading

TEST(SoapRead, NestedArraysOfDrivers) {
    Arena arena;
    // The last field is the state; the values of the first driver fill every array kind:
    // properties, states and filter tags.
    DriverXml a{"d-1", "Quellbrandtex.Korvesta.Driver.Acs.LanCanConverterDriver, Korvesta.Driver.Acs", "Конвертер", "",
                {{"IpAddress", "10.0.0.5"}, {"HardwareName", "KV-CAN"}}, {{"Online", "True"}}, {"t-1", "t-2"}, "Malfunction"};
    // The second driver has empty texts and arrays and names the first as its parent.
    DriverXml b{"d-2", "", "", "d-1", {}, {}, {}, "OK"};
    Slot r = Read(arena, "GetServerDriversFullInfo", Result("GetServerDriversFullInfo", Driver(a) + Driver(b)));
    // TArray views the result slot as an array of driver pointers; each item may be null, hence
    // the check below.
    TArray<LDriverFullInfo2> drivers(r);
    ASSERT_EQ(drivers.size(), 2u);
    const LDriverFullInfo2* d = drivers[0];
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Id(), "d-1");
    EXPECT_TRUE(d->DriverType() == a.type);
    // The member arrives under its wire name "Name" and is stored in Name_, following the class's
    // rename.
    EXPECT_TRUE(d->Name_() == "Конвертер") << "Name arrives in the element \"Name\"";
    EXPECT_TRUE(d->Name__Specified());
    // DeviceServerId is not among the DriverXml values, so its value comes from the Driver helper
    // itself.
    EXPECT_EQ(d->DeviceServerId(), "ds-1");
    EXPECT_TRUE(d->IsActive());
    EXPECT_EQ(d->State(), DeviceStateEnum::Malfunction);
    std::vector<std::string> tags;
    for (auto t : d->FilterTagIds()) tags.emplace_back(t);
    EXPECT_EQ(tags, (std::vector<std::string>{"t-1", "t-2"}));
    ASSERT_EQ(d->Properties().size(), 2u);
    EXPECT_TRUE(d->Properties()[1]->PropertyName() == "HardwareName");
    EXPECT_TRUE(d->Properties()[1]->Value() == "KV-CAN");
    // The property date keeps the offset it was sent with.
    EXPECT_EQ(FormatDateTime(*d->Properties()[0]->LastUpdated()), "2026-12-15T10:00:00.123+03:00");
    ASSERT_EQ(d->States().size(), 1u);
    EXPECT_TRUE(d->States()[0]->Value() == "True");
    EXPECT_FALSE(d->ParentPropertyName().HasValue());
    // A nil element marks the member specified while it holds no value, unlike an absent element,
    // which leaves it unspecified.
    EXPECT_TRUE(d->ParentPropertyName_Specified()) << "nil arrived: specified, no value";

    const LDriverFullInfo2* e = drivers[1];
    // The empty type and name of the second driver read as no value.
    EXPECT_FALSE(e->DriverType().HasValue());
    EXPECT_FALSE(e->Name_().HasValue());
    EXPECT_EQ(e->ParentId(), "d-1");
    EXPECT_TRUE(e->Properties().empty());
    // An empty array element reads as a specified array with no items.
    EXPECT_TRUE(e->Properties_Specified());
}

TEST(SoapRead, MembersMatchByNamespaceNotPrefix) {
    // One arena holds everything this read makes, objects and texts alike.
    Arena arena;
    // Default namespace instead of a prefix, other prefixes, unknown members, a
    // member in a foreign namespace (ignored), comments and CDATA.
    std::string inner =
        "<LServerInfo xmlns=\"" + kEntityNs + "\"><!-- x --><Id>s-1</Id><Unknown><Deep/></Unknown>"
        "<z:ServerType xmlns:z=\"" + kEntityNs + "\">OperationCoordinator</z:ServerType>"
        "<q:Url xmlns:q=\"urn:other\">ignored</q:Url></LServerInfo>"
        "<b:LServerInfo xmlns:b=\"" + kEntityNs + "\"><b:Id><![CDATA[s-<2>]]></b:Id><b:Url>  </b:Url></b:LServerInfo>"
        "<x:LServerInfo xmlns:x=\"urn:not-the-entity-namespace\"><x:Id>s-3</x:Id></x:LServerInfo>";
    // Three item elements are sent; the third is in a foreign namespace, so it is no LServerInfo
    // item at all.
    TArray<LServerInfo2> servers(Read(arena, "GetNetServers", Result("GetNetServers", inner)));
    ASSERT_EQ(servers.size(), 2u) << "items are matched by namespace and name";
    EXPECT_EQ(servers[0]->Id(), "s-1");
    EXPECT_EQ(servers[0]->ServerType(), ServerType::OperationCoordinator);
    // Url came only in a foreign namespace, so for the first server it stays unspecified.
    EXPECT_FALSE(servers[0]->Url_Specified());
    EXPECT_EQ(servers[1]->Id(), "s-<2>");
    // An absent enumeration member holds its first value, 0, while its specified flag tells it
    // apart from one that arrived.
    EXPECT_EQ(servers[1]->ServerType(), ServerType::DeviceServer) << "absent: the first value";
    EXPECT_FALSE(servers[1]->ServerType_Specified());
    // A text of only blanks is kept as it came, not trimmed to empty.
    EXPECT_TRUE(servers[1]->Url() == "  ") << "white space of a text is kept";
}

// Members and items are matched by namespace, however the prefixes of an
// answer are bound and rebound from one object to the next.
TEST(SoapRead, PrefixesReboundBetweenObjects) {
    const std::string other = "urn:not-the-entity-namespace";
    // Builds one server item under prefix p; decl goes on the item element and idDecl only on its
    // Id element, so a case can rebind a prefix for the whole item or for one member.
    auto server = [](const std::string& p, const std::string& decl, const std::string& id, const std::string& idDecl = "") {
        return "<" + p + "LServerInfo" + decl + "><" + p + "Id" + idDecl + ">" + id + "</" + p + "Id><" + p + "IdNet>net-" +
               id + "</" + p + "IdNet></" + p + "LServerInfo>";
    };
    // Items using "a:" without their own declaration are read as entity items, as the first case
    // expects, so a1 and a3 frame the item under test.
    const std::string a1 = server("a:", "", "s-1"), a3 = server("a:", "", "s-3");
    struct Case {
        std::string name;
        std::string inner;
        // Per item "Id/IdNet", "-" for a member not read, then any Url, ServerType or IsAttached
        // that arrived.
        std::string expect; // per item "Id/IdNet", "-" when not read, then what else arrived
    };
    // An item with an Id and free extra members, used for the nil, enumeration and boolean cases.
    auto extra = [](const std::string& id, const std::string& members) {
        return "<a:LServerInfo><a:Id>" + id + "</a:Id>" + members + "</a:LServerInfo>";
    };
    // Only the namespace a prefix resolves to counts: a prefix rebound to another namespace drops
    // the item or member, while a new prefix or default namespace bound to the entity namespace
    // reads as usual.
    const Case cases[] = {
        {"one prefix throughout", a1 + server("a:", "", "s-2") + a3, "s-1/net-s-1 s-2/net-s-2 s-3/net-s-3"},
        {"the item's prefix bound to another namespace", a1 + server("a:", " xmlns:a=\"" + other + "\"", "s-2") + a3,
         "s-1/net-s-1 s-3/net-s-3"},
        {"a member's prefix bound to another namespace", a1 + server("a:", "", "s-2", " xmlns:a=\"" + other + "\"") + a3,
         "s-1/net-s-1 -/net-s-2 s-3/net-s-3"},
        {"the members' prefix rebound on the item",
         a1 + "<b:LServerInfo xmlns:b=\"" + kEntityNs + "\" xmlns:a=\"" + other + "\"><a:Id>s-2</a:Id><b:IdNet>n</b:IdNet>"
              "</b:LServerInfo>" + a3,
         "s-1/net-s-1 -/n s-3/net-s-3"},
        {"the same prefix bound again to the same namespace",
         a1 + server("a:", " xmlns:a=\"" + kEntityNs + "\"", "s-2") + a3, "s-1/net-s-1 s-2/net-s-2 s-3/net-s-3"},
        {"another prefix for the same namespace", a1 + server("c:", " xmlns:c=\"" + kEntityNs + "\"", "s-2") + a3,
         "s-1/net-s-1 s-2/net-s-2 s-3/net-s-3"},
        {"the default namespace", server("", " xmlns=\"" + kEntityNs + "\"", "s-1") + server("", " xmlns=\"" + other + "\"", "s-2") +
                                       server("", " xmlns=\"" + kEntityNs + "\"", "s-3"),
         "s-1/net-s-1 s-3/net-s-3"},
        {"a name one letter longer or shorter",
         a1 + "<a:LServerInfo><a:Idx>x</a:Idx><a:I>y</a:I><a:IdNet>n</a:IdNet></a:LServerInfo>" + a3,
         "s-1/net-s-1 -/n s-3/net-s-3"},
        {"an item name one letter longer", a1 + "<a:LServerInfoX><a:Id>s-2</a:Id></a:LServerInfoX>" + a3,
         "s-1/net-s-1 s-3/net-s-3"},
        {"each item declares its prefix, the namespaces alternating",
         server("a:", " xmlns:a=\"" + kEntityNs + "\"", "s-1") + server("a:", " xmlns:a=\"" + other + "\"", "s-2") +
             server("a:", " xmlns:a=\"" + kEntityNs + "\"", "s-3") + server("a:", " xmlns:a=\"" + other + "\"", "s-4") +
             server("a:", " xmlns:a=\"" + kEntityNs + "\"", "s-5"),
         "s-1/net-s-1 s-3/net-s-3 s-5/net-s-5"},
        {"each member declares its prefix, the namespaces alternating",
         server("a:", "", "s-1", " xmlns:a=\"" + kEntityNs + "\"") + server("a:", "", "s-2", " xmlns:a=\"" + other + "\"") +
             server("a:", "", "s-3", " xmlns:a=\"" + kEntityNs + "\"") + server("a:", "", "s-4", " xmlns:a=\"" + other + "\""),
         "s-1/net-s-1 -/net-s-2 s-3/net-s-3 -/net-s-4"},
        {"nil under a prefix rebound to another namespace",
         extra("s-1", "<a:Url i:nil=\"true\"/>") + extra("s-2", "<a:Url i:nil=\"true\" xmlns:i=\"" + other + "\"/>") +
             extra("s-3", "<a:Url i:nil=\"true\"/>") + extra("s-4", "<a:Url j:nil=\"1\" xmlns:j=\"" + std::string(kXsiNsUri) + "\"/>") +
             extra("s-5", "<a:Url i:nil=\"false\">u</a:Url>") + extra("s-6", "<a:Url nil=\"true\">v</a:Url>"),
         "s-1/-/nil s-2/-/url= s-3/-/nil s-4/-/nil s-5/-/url=u s-6/-/url=v"},
        {"enumeration values changing from item to item",
         extra("s-1", "<a:ServerType>DeviceServer</a:ServerType>") +
             extra("s-2", "<a:ServerType>OperationCoordinator</a:ServerType>") +
             extra("s-3", "<a:ServerType>Operation<![CDATA[Coordinator]]></a:ServerType>") +
             extra("s-4", "<a:ServerType>DeviceServer</a:ServerType>") +
             extra("s-5", "<a:ServerType>Operation<![CDATA[Coordinator]]></a:ServerType>"),
         "s-1/-/type=0 s-2/-/type=1 s-3/-/type=1 s-4/-/type=0 s-5/-/type=1"},
        {"booleans as they may be written",
         extra("s-1", "<a:IsAttached>true</a:IsAttached>") + extra("s-2", "<a:IsAttached>false</a:IsAttached>") +
             extra("s-3", "<a:IsAttached> true </a:IsAttached>") + extra("s-4", "<a:IsAttached>1</a:IsAttached>") +
             extra("s-5", "<a:IsAttached>0</a:IsAttached>"),
         "s-1/-/on s-2/-/off s-3/-/on s-4/-/on s-5/-/off"},
    };
    // Each read gets its own arena and renders every item in the expected form, so the same cases
    // run for the UTF-8 text and its UTF-16 copy.
    auto read = [](std::string xml) {
        Arena arena;
        std::string got;
        TArray<LServerInfo2> servers(Read(arena, "GetNetServers", std::move(xml)));
        for (const LServerInfo2* s : servers) {
            if (!got.empty()) got += ' ';
            // The Id text is copied into a std::string before the arena the read used goes away at
            // the end of the lambda.
            got += s->Id_Specified() ? std::string(s->Id()) : "-";
            got += '/';
            got += s->IdNet_Specified() ? std::string(s->IdNet()) : "-";
            // A specified Url with no value prints "/nil": the nil attribute counts only when its
            // prefix is bound to the XSI namespace, so i:nil under another namespace leaves an
            // empty text and a bare nil attribute is ignored.
            if (s->Url_Specified()) got += s->Url().HasValue() ? "/url=" + std::string(s->Url().Text()) : "/nil";
            // The enumeration is printed as its number, so DeviceServer shows as 0 and
            // OperationCoordinator as 1, including when its text is split by CDATA.
            if (s->ServerType_Specified()) got += "/type=" + std::to_string(static_cast<int>(s->ServerType()));
            // Blanks around "true" are trimmed for booleans, and 1 and 0 count as true and false.
            if (s->IsAttached_Specified()) got += s->IsAttached() ? "/on" : "/off";
        }
        return got;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xml = Result("GetNetServers", c.inner);
        EXPECT_EQ(read(xml), c.expect);
        // The same in UTF-16: the names then lie in pugixml's converted copy.
        std::string utf16 = "\xff\xfe";
        for (char ch : xml) {
            // The byte-wise widening is right only for ASCII, so every byte must lie in
            // 0x20..0x7F; this also rules out line breaks in the answers.
            ASSERT_GE(static_cast<unsigned char>(ch), 0x20) << "an ASCII answer";
            ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << "an ASCII answer";
            utf16 += ch;
            utf16 += '\0';
        }
        EXPECT_EQ(read(utf16), c.expect) << "UTF-16";
    }
}

// A reading case: operation, answer body, HTTP status, content type and the expected outcome as
// described below.
struct ResponseCase {
    std::string name;
    std::string op;
    std::string xml;
    long status;
    std::string contentType;
    // Expected: "items:N", "object", "no object", or "error:<kind>:<text part>"
    std::string expect;
};

// Short kind names used in the expected strings; the return after the switch covers any value
// outside the listed enumerators.
std::string KindName(SoapErrorKind k) {
    switch (k) {
    case SoapErrorKind::Usage: return "usage";
    case SoapErrorKind::Transport: return "transport";
    case SoapErrorKind::Certificate: return "certificate";
    case SoapErrorKind::CertificateChanged: return "certificate changed";
    case SoapErrorKind::Timeout: return "timeout";
    case SoapErrorKind::Http: return "http";
    case SoapErrorKind::Protocol: return "protocol";
    case SoapErrorKind::Conversion: return "conversion";
    case SoapErrorKind::MissingResult: return "missing";
    case SoapErrorKind::Fault: return "fault";
    case SoapErrorKind::Cancelled: return "cancelled";
    }
    return "?";
}

TEST(SoapRead, ResponseHandling) {
    const std::string html = "<!DOCTYPE html><html><head><title>Runtime Error</title></head><body><h1>Server "
                             "Error in '/DAdevovoServer' Application.</h1></body></html>";
    // 200 repetitions of three elements open and close in order, 600 levels below the result; only
    // the outermost driver is an item, and the levels inside it are passed over rather than read.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "<a:LDriverFullInfo><a:Properties><a:LResourcePropertyValue>";
    for (int i = 0; i < 200; ++i) deep += "</a:LResourcePropertyValue></a:Properties></a:LDriverFullInfo>";
    // On HTTP 200 a missing class result or an empty body gives no object and an empty array gives
    // no items, but a missing array result is an error; a fault is raised whatever the status;
    // other statuses become HTTP errors summing up what came.
    const ResponseCase cases[] = {
        {"result name in other letter case", "GetAllNets", Result("GetAllNets", Net("n-1") + Net("n-2"), "getallnetsRESULT"),
         200, "", "items:2"},
        {"result with another prefix", "GetAllNets",
         Envelope("<r:GetAllNetsResponse xmlns:r=\"" + kSvcNs + "\"><r:GetAllNetsResult xmlns:a=\"" + kEntityNs +
                  "\">" + Net("n-1") + "</r:GetAllNetsResult></r:GetAllNetsResponse>"),
         200, "", "items:1"},
        {"nil array result", "GetAllNets", NilResult("GetAllNets"), 200, "", "items:0"},
        {"nil class result", "GetVariable", NilResult("GetVariable"), 200, "", "no object"},
        {"class result", "GetVariable", Result("GetVariable", "<a:Name>Version</a:Name><a:Value>3.1</a:Value>"), 200, "",
         "object"},
        {"missing class result", "GetVariable", Envelope("<GetVariableResponse xmlns=\"" + kSvcNs + "\"/>"), 200, "",
         "no object"},
        {"missing array result", "GetAllNets", Envelope("<GetAllNetsResponse xmlns=\"" + kSvcNs + "\"><Other/></GetAllNetsResponse>"),
         200, "", "error:missing:GetAllNetsResponse"},
        {"response element of any name", "GetAllNets",
         Envelope("<Whatever xmlns=\"urn:x\"><GetAllNetsResult xmlns:a=\"" + kEntityNs + "\">" + Net("n") +
                  "</GetAllNetsResult></Whatever>"),
         200, "", "items:1"},
        {"empty body", "GetAllNets", Envelope(""), 200, "", "items:0"},
        {"empty body, class", "GetVariable", Envelope(" "), 200, "", "no object"},
        {"fault on HTTP 500", "GetAllNets", Fault("Доступ запрещён"), 500, "", "error:fault:Доступ запрещён"},
        {"fault whatever the operation", "GetVariable", Fault("Invalid user"), 200, "", "error:fault:Invalid user"},
        {"HTML error page", "GetAllNets", html, 500, "text/html; charset=utf-8", "error:http:HTTP 500 (text/html; charset=utf-8) without a SOAP envelope: Runtime Error"},
        {"not found", "GetAllNets", "Not Found", 404, "text/plain", "error:http:HTTP 404"},
        {"result on HTTP 404", "GetAllNets", Result("GetAllNets", Net("n-1")), 404, "text/xml; charset=utf-8",
         "error:http:HTTP 404 (text/xml; charset=utf-8) with a SOAP answer that is no fault (GetAllNetsResponse)"},
        {"empty body on HTTP 503", "GenerateKey", Envelope(""), 503, "text/xml; charset=utf-8",
         "error:http:HTTP 503 (text/xml; charset=utf-8) with an empty SOAP Body"},
        {"envelope without body on HTTP 502", "GetAllNets", "<s:Envelope xmlns:s=\"" + kEnvNs + "\"/>", 502, "",
         "error:http:HTTP 502 with a SOAP envelope without Body"},
        {"not XML on 200", "GetAllNets", "hello", 200, "text/plain", "error:protocol:no well-formed XML"},
        {"empty answer", "GetAllNets", "", 200, "", "error:protocol:empty answer"},
        {"other document", "GetAllNets", "<Envelope><Body/></Envelope>", 200, "", "error:protocol:no SOAP envelope"},
        {"envelope without body", "GetAllNets", "<s:Envelope xmlns:s=\"" + kEnvNs + "\"/>", 200, "", "error:protocol:no Body"},
        {"unknown enumeration text", "GetNetServers", Result("GetNetServers", Server("s", "Mainframe")), 200, "",
         "error:conversion:Invalid property element: Mainframe"},
        {"unknown enumeration text in a driver", "GetServerDriversFullInfo",
         Result("GetServerDriversFullInfo", Driver({"d", "T", "", "", {}, {}, {}, "DeviceServer"})), 200, "",
         "error:conversion:Invalid property element: DeviceServer"},
        {"bad boolean", "GetAllNets", Result("GetAllNets", "<a:LNetInfo><a:IsAttached>yes</a:IsAttached></a:LNetInfo>"), 200,
         "", "error:conversion:Invalid property element: yes"},
        {"deep unknown nesting is skipped", "GetServerDriversFullInfo", Result("GetServerDriversFullInfo", deep), 200, "",
         "items:1"},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena;
        try {
            Slot r = Read(arena, c.op, c.xml, c.status, c.contentType);
            std::string got;
            // GetVariable returns an object: it counts only when the slot is specified and not
            // null; the other operations return arrays whose item count is n.
            if (c.op == "GetVariable") got = r.specified && !r.null ? "object" : "no object";
            else got = "items:" + std::to_string(r.null || !r.specified ? 0 : r.n);
            EXPECT_EQ(got, c.expect);
        } catch (const SoapError& e) {
            // The expected string starts with "error:" and the kind; what follows that prefix must
            // occur within the error text.
            std::string got = "error:" + KindName(e.kind()) + ":";
            std::string want = c.expect;
            // ASSERT returns from the test at once when an error of the wrong kind came, or an
            // error came where a result was expected.
            ASSERT_EQ(want.substr(0, got.size()), got) << e.what();
            EXPECT_NE(std::string(e.what()).find(want.substr(got.size())), std::string::npos) << e.what();
        }
    }
}

TEST(SoapRead, NestingDepthIsBounded) {
    // Recursive contract types could nest without end; the reader stops at its limit.
    Arena arena;
    // One driver with one property: its fields are the same as DriverXml's above, with no state.
    std::string xml = Result("GetServerDriversFullInfo", Driver({"d", "T", "", "", {{"IpAddress", "1"}}, {}, {}}));
    ReadLimits shallow;
    shallow.maxDepth = 4;
    try {
        // With four levels allowed, the property inside the driver inside the array lies too deep
        // and the read throws a protocol error naming the limit.
        Read(arena, "GetServerDriversFullInfo", xml, 200, "", shallow);
        ADD_FAILURE() << "no error";
    } catch (const SoapError& e) {
        EXPECT_EQ(e.kind(), SoapErrorKind::Protocol);
        EXPECT_NE(std::string(e.what()).find("nested more than 4 levels"), std::string::npos) << e.what();
    }
    ReadLimits enough;
    enough.maxDepth = 5;
    // Five levels read the same answer, so the limit sits at exactly five levels for one driver
    // with a property.
    EXPECT_EQ(Read(arena, "GetServerDriversFullInfo", xml, 200, "", enough).n, 1u);
}

// Reserving the final size up front means the string grows only once.
std::string Repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// What an answer costs the reader is bounded, not only its bytes: the memory
// of its XML tree while it is parsed, objects and array items while they are
// made, and no array slots for elements that cannot be items.
TEST(SoapRead, MemoryOfAnAnswerIsBounded) {
    // A budget case: the driver array's content, the XML tree and object budgets, the error text
    // expected (empty when the read must succeed), the driver count and the most the read may add
    // to the arena.
    struct Case {
        std::string name;
        std::string inner; // of the GetServerDriversFullInfo result
        std::size_t maxTreeBytes, maxObjectBytes;
        std::string error; // empty: read
        std::size_t drivers;
        std::size_t arenaBelow; // bytes the read may add to the arena
        long status = 200;
    };
    const ReadLimits defaults;
    // "t<x/>" is five bytes of text but makes a text node and an element in the tree: 100 of them
    // fit a 64 KiB tree budget, 1000 do not, so the budget counts tree memory, not answer bytes.
    const std::vector<Case> cases = {
        {"tiny elements, no items among them", Repeated("t<x/>", 1000), defaults.maxTreeBytes, defaults.maxObjectBytes,
         "", 0, 512},
        {"tiny elements within a small tree budget", Repeated("t<x/>", 100), 65536, defaults.maxObjectBytes, "", 0, 512},
        {"tiny elements past the tree budget", Repeated("t<x/>", 1000), 65536, defaults.maxObjectBytes,
         "more than 65536 bytes of XML tree", 0, 0},
        {"tiny elements past the tree budget on HTTP 500", Repeated("t<x/>", 1000), 65536, defaults.maxObjectBytes,
         "HTTP 500 with an answer too large to read: the answer has more XML nodes", 0, 0, 500},
        {"attributes past the tree budget", "<x" + Repeated(" a=\"\"", 3000) + "/>", 65536, defaults.maxObjectBytes,
         "more than 65536 bytes of XML tree", 0, 0},
        {"empty drivers within the budget", Repeated("<a:LDriverFullInfo/>", 1000), defaults.maxTreeBytes,
         defaults.maxObjectBytes, "", 1000, 1u << 20},
        {"empty drivers past the budget", Repeated("<a:LDriverFullInfo/>", 1000), defaults.maxTreeBytes, 65536,
         "more than 65536 bytes of objects", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena arena;
        ReadLimits limits;
        limits.maxTreeBytes = c.maxTreeBytes;
        limits.maxObjectBytes = c.maxObjectBytes;
        // Only what this read adds is compared, so the arena's own starting allocation does not
        // count against arenaBelow.
        const std::size_t before = arena.bytesAllocated();
        try {
            Slot r = Read(arena, "GetServerDriversFullInfo", Result("GetServerDriversFullInfo", c.inner), c.status, "",
                          limits);
            EXPECT_TRUE(c.error.empty()) << "read where it must be refused";
            EXPECT_EQ(TArray<LDriverFullInfo2>(r).size(), c.drivers);
            // The 512-byte bound on non-item elements shows that no array slots are made for
            // elements that are not items.
            EXPECT_LT(arena.bytesAllocated() - before, c.arenaBelow);
        } catch (const SoapError& e) {
            // Past a budget on HTTP 200 is a protocol error; on any other status the same refusal
            // is an HTTP error with its own message.
            EXPECT_EQ(e.kind(), c.status == 200 ? SoapErrorKind::Protocol : SoapErrorKind::Http);
            EXPECT_FALSE(c.error.empty()) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // The budget belongs to the reader's parses: other XML of the program is parsed as before.
    pugi::xml_document other;
    const std::string big = "<r>" + Repeated("t<x/>", 100000) + "</r>";
    // 100000 elements in one parse outside the reader still load, so the tree budget does not stay
    // in force for the program's other parses.
    EXPECT_TRUE(other.load_buffer(big.data(), big.size()));
}

TEST(SoapRead, BrokenAnswersGiveErrorsNeverCrashes) {
    // Every cut of a valid answer, and deterministic byte damage: each read ends
    // with a result or a SoapError, nothing else (run under the sanitizers too).
    const std::string good = Result(
        "GetServerDriversFullInfo",
        Driver({"d-1", "T", "Имя", "p", {{"IpAddress", "10.0.0.1"}, {"BusAddress", "3"}}, {{"S", "1"}}, {"g"}}) +
            Driver({"d-2", "", "", "", {}, {}, {}, "Activating"}));
    // Both counters must end above zero, which shows the damaged inputs reached both the success
    // path and the error path.
    int results = 0, errors = 0;
    // Each attempt reads in a fresh arena and touches every driver's properties, so reads that
    // leave bad pointers behind are used while the sanitizers watch.
    auto attempt = [&](std::string xml) {
        Arena arena;
        try {
            Slot r = Read(arena, "GetServerDriversFullInfo", std::move(xml));
            TArray<LDriverFullInfo2> list(r);
            for (const LDriverFullInfo2* d : list)
                if (d) (void)d->Properties().size();
            ++results;
        } catch (const SoapError&) {
            ++errors;
        }
    };
    // Every third prefix length of the valid answer, from empty up to one short of whole.
    for (std::size_t cut = 0; cut < good.size(); cut += 3) attempt(good.substr(0, cut));
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so the same damage is made on every run
    // and a failure can be repeated.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const char noise[] = {'<', '>', '/', '"', '&', ':', 'x', '\0', '\xff', ' '};
    for (int i = 0; i < 3000; ++i) {
        std::string bad = good;
        // Three bytes per copy are replaced with markup characters, NUL, 0xFF or a blank; the same
        // position may be hit twice.
        for (int k = 0; k < 3; ++k) bad[next() % bad.size()] = noise[next() % sizeof noise];
        attempt(std::move(bad));
    }
    EXPECT_GT(errors, 0);
    EXPECT_GT(results, 0);
}

TEST(SoapRead, TypedContractFault) {
    const std::string sockets = "http://schemas.datacontract.org/2004/07/System.Net.Sockets";
    struct Case {
        std::string detail;
        // Expected class name of the detail object, empty when the fault must come with no detail.
        std::string cls; // "" = plain fault
        std::string factory;
    };
    // Only the SocketException detail, in the sockets namespace, yields a detail object here; an
    // Exception in the System namespace, a detail in an unknown namespace and an empty detail all
    // give none.
    const Case cases[] = {
        {"<SocketException xmlns=\"" + sockets + "\" xmlns:x=\"http://www.w3.org/2001/XMLSchema\" FactoryType=\"x:Sock\"><ClassName>System.Net.Sockets.SocketException</ClassName></SocketException>",
         "SocketException", "x:Sock"},
        {"<Exception xmlns=\"http://schemas.datacontract.org/2004/07/System\"/>", "", ""},
        {"<Whatever xmlns=\"urn:x\"/>", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        // The arena is held by pointer so it can be destroyed inside the catch while the exception
        // is still in use.
        std::unique_ptr<Arena> arena = std::make_unique<Arena>();
        try {
            // GetAllNets does not declare this fault, yet the detail is still matched by its wire
            // name and namespace.
            Read(*arena, "GetAllNets", Fault("Удалённый хост разорвал соединение", c.detail), 500);
            ADD_FAILURE() << "no fault raised";
        } catch (const ERemotableException& e) {
            arena.reset(); // the fault's object outlives the call's arena
            EXPECT_STREQ(e.what(), "Удалённый хост разорвал соединение");
            // The fault code comes through as its text, prefix included, and the HTTP status is
            // kept on the exception.
            EXPECT_EQ(e.FaultCode(), "s:Server");
            EXPECT_EQ(e.httpStatus(), 500);
            if (c.cls.empty()) {
                EXPECT_EQ(e.Detail(), nullptr);
            } else {
                ASSERT_NE(e.Detail(), nullptr);
                EXPECT_EQ(e.Detail()->Class().name, c.cls);
                // As returns null when the detail object is not of the asked class, hence the
                // check before reading FactoryType.
                const SocketException* s = As<SocketException>(e.Detail());
                ASSERT_NE(s, nullptr);
                // The FactoryType attribute is kept as its raw text, prefix and all, without
                // resolving x:.
                EXPECT_EQ(s->FactoryType(), c.factory);
            }
        }
    }
}

TEST(SoapRead, ReceivedTextsLiveInTheArena) {
    // The arena is held by pointer only to match the other tests; here it stays alive for the
    // whole test.
    auto arena = std::make_unique<Arena>();
    std::string xml = Result("GetVariable", "<a:Name>Version</a:Name><a:Value>4.2&amp;1</a:Value>");
    Slot r = Read(*arena, "GetVariable", xml);
    const VariableInfo2* v = As<VariableInfo2>(r.u.obj);
    ASSERT_NE(v, nullptr);
    // The reference &amp; inside the value is decoded, so the text read is "4.2&1".
    EXPECT_TRUE(v->Value() == "4.2&1");
    EXPECT_TRUE(v->Name_() == "Version");
    // The whole read, objects and texts together, stays under 4096 bytes in the arena.
    EXPECT_LT(arena->bytesAllocated(), 4096u);

    // Entity declarations of a document type are never expanded.
    Slot d = Read(*arena, "GetVariable",
                  "<!DOCTYPE s [<!ENTITY x \"boom\">]>" + Result("GetVariable", "<a:Value>&x;</a:Value>"));
    // The second read shares the arena with the first, whose objects stay valid beside it.
    const VariableInfo2* dv = As<VariableInfo2>(d.u.obj);
    ASSERT_NE(dv, nullptr);
    // The entity reference stays as its literal text instead of being replaced by the declared
    // value.
    EXPECT_TRUE(dv->Value() == "&x;");
}

} // namespace

} // namespace soap_contract_test
