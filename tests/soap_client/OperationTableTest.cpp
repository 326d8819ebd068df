// The operation registry held against the contract: SOAPActions and body
// names, positions and counts per interface, the totals, the departures from
// the default descriptors, and the description file against what was loaded.
#include "DAdevovoService.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace operation_table_test {

using namespace kv::soap;
using namespace kv::soapclient;

namespace {

// Every test reads the same registry of loaded operations through this function.
const ServiceContractRegistry& C() { return ServiceContract(); }
const std::string kNs(ServiceNamespace);
const std::string kTempuri = "http://tempuri.org/";

// True once the loaded counts of class and type registrations reach the contract totals. The tests
// that need resolved types skip until then.
bool TypesComplete() {
    ContractTotals t;
    const ContractCounts& c = C().report.counts;
    return c.classRegistrations() >= t.classRegistrations && c.typeRegistrations() >= t.typeRegistrations;
}

// One sampled operation: its position counts from 1 within its interface, and an empty result
// marks a procedure.
struct NameCase {
    const char* why;
    const char* iface;
    int position;
    const char* op;
    std::string action;
    std::string bodyNs;
    const char* result; // "" for a procedure
};

// Samples the first and last positions of each table and interface. The SOAPAction is the
// namespace, the interface and the operation name; the data operations of IDAdevovoService use
// ILDataService as the interface part.
TEST(OperationTable, SoapActionsAndBodyNames) {
    const std::string data = kNs + "/ILDataService/", svc = kNs + "/IDAdevovoService/",
                      cfg = kNs + "/IDAdevovoConfigurationService/", op = kTempuri + "IOperatorContract/";
    const NameCase cases[] = {
        {"first of the data range", "IDAdevovoService", 1, "GetEmployeeGroupsForAlcoGroup",
         data + "GetEmployeeGroupsForAlcoGroup", kNs, "GetEmployeeGroupsForAlcoGroupResult"},
        {"misspelled wire name", "IDAdevovoService", 4, "GeFilteredtDrivers", data + "GeFilteredtDrivers", kNs,
         "GeFilteredtDriversResult"},
        {"last of the first table", "IDAdevovoService", 79, "GetReactionRecordVideoAction",
         data + "GetReactionRecordVideoAction", kNs, "GetReactionRecordVideoActionResult"},
        {"first of the second table", "IDAdevovoService", 80, "GetReports", data + "GetReports", kNs,
         "GetReportsResult"},
        {"a call of the tools", "IDAdevovoService", 101, "GetAllNets", data + "GetAllNets", kNs, "GetAllNetsResult"},
        {"last of the second table", "IDAdevovoService", 157, "GetIncidentTemplates", data + "GetIncidentTemplates",
         kNs, "GetIncidentTemplatesResult"},
        {"first of the third table", "IDAdevovoService", 158, "GetOrganizationForEmployee",
         data + "GetOrganizationForEmployee", kNs, "GetOrganizationForEmployeeResult"},
        {"misspelled wire name", "IDAdevovoService", 191, "GeEmployeesView", data + "GeEmployeesView", kNs,
         "GeEmployeesViewResult"},
        {"GetPhoto of the data service", "IDAdevovoService", 209, "GetPhoto", data + "GetPhoto", kNs,
         "GetPhotoResult"},
        {"last of the data range", "IDAdevovoService", 226, "GetPositionCodes", data + "GetPositionCodes", kNs,
         "GetPositionCodesResult"},
        {"first under the client's name", "IDAdevovoService", 227, "Connect", svc + "Connect", kNs, "ConnectResult"},
        {"procedure under the client's name", "IDAdevovoService", 231, "Process", svc + "Process", kNs, ""},
        {"last of the interface", "IDAdevovoService", 232, "IsSessionExists", svc + "IsSessionExists", kNs,
         "IsSessionExistsResult"},
        {"Ping names itself", "ILMonitoringService", 1, "Ping", kNs + "/ILMonitoringService/Ping", kNs, ""},
        {"the one subscription", "ILSubnetworkSubscribeService", 1, "ProcessSubnetworkStateChanged",
         kNs + "/ILSubnetworkSubscribeService/ProcessSubnetworkStateChanged", kNs, ""},
        {"first of the configuration", "IDAdevovoConfigurationService", 1, "RemoveEmailAddress",
         cfg + "RemoveEmailAddress", kNs, ""},
        {"name with 'end'", "IDAdevovoService", 44, "SendEmail", data + "SendEmail", kNs, ""},
        {"last of its table", "IDAdevovoConfigurationService", 93, "SaveReactionEventsFromDevices",
         cfg + "SaveReactionEventsFromDevices", kNs, ""},
        {"first of its table", "IDAdevovoConfigurationService", 94, "GetViolationPlan", cfg + "GetViolationPlan", kNs,
         "GetViolationPlanResult"},
        {"parameters begin and end", "IDAdevovoConfigurationService", 148, "GetIncidentArchiveReport",
         cfg + "GetIncidentArchiveReport", kNs, "GetIncidentArchiveReportResult"},
        {"last of its table", "IDAdevovoConfigurationService", 180, "RemoveWorkZonesAccessPoint",
         cfg + "RemoveWorkZonesAccessPoint", kNs, ""},
        {"first of its table", "IDAdevovoConfigurationService", 181, "SyncFindFace", cfg + "SyncFindFace", kNs, ""},
        {"last of its table", "IDAdevovoConfigurationService", 266, "SaveAcsWorkDayWithTransfer",
         cfg + "SaveAcsWorkDayWithTransfer", kNs, ""},
        {"first of its table", "IDAdevovoConfigurationService", 267, "AddEmployeePosition",
         cfg + "AddEmployeePosition", kNs, "AddEmployeePositionResult"},
        {"name with 'End'", "IDAdevovoConfigurationService", 311, "UpdateAcsKeyEndTime", cfg + "UpdateAcsKeyEndTime",
         kNs, ""},
        {"misspelled wire name", "IDAdevovoConfigurationService", 334, "SetAdditionalFieldsVlaues",
         cfg + "SetAdditionalFieldsVlaues", kNs, ""},
        {"last of the configuration", "IDAdevovoConfigurationService", 354, "AddEmployeeGroupsToAlcoGroup",
         cfg + "AddEmployeeGroupsToAlcoGroup", kNs, ""},
        {"first of the operator contract", "IOperatorContract", 1, "GetDepartmentTree", op + "GetDepartmentTree",
         kTempuri, "GetDepartmentTreeResult"},
        {"misspelled wire name", "IOperatorContract", 5, "GetAbscenceInWorkplace", op + "GetAbscenceInWorkplace",
         kTempuri, "GetAbscenceInWorkplaceResult"},
        {"GetPhoto of the operator contract", "IOperatorContract", 14, "GetPhoto", op + "GetPhoto", kTempuri,
         "GetPhotoResult"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.iface + "." + c.op);
        const OperationInfo* o = C().operations.Find(c.iface, c.op);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->position, c.position);
        // The expected SOAPActions keep the server's odd spellings, such as "GeFilteredtDrivers",
        // because the registry must match them exactly.
        EXPECT_EQ(o->iface->SoapAction(*o), c.action);
        EXPECT_EQ(o->iface->ns, c.bodyNs);
        // A non-empty expected result name means the operation is a function, so its result
        // element name is also checked.
        EXPECT_EQ(o->function, *c.result != 0);
        if (o->function) {
            EXPECT_EQ(o->result.name, c.result);
        }
    }
    // Only the operations that the tools' interface names differently carry
    // the client interface's name; the rest of the data service travels as ILDataService.
    int underClientName = 0;
    // Counts the operations whose SOAPAction carries "/IDAdevovoService/".
    for (const auto& o : C().operations.FindInterface("IDAdevovoService")->operations)
        underClientName += o->iface->SoapAction(*o).find("/IDAdevovoService/") != std::string::npos;
    // The cases show positions 227 (Connect) to 232 (IsSessionExists) under the client's name: 232
    // - 227 + 1 = 6.
    EXPECT_EQ(underClientName, 6);
}

struct WireNameCase {
    const char* iface;
    const char* op;
    std::vector<std::string> params;
};

// Parameter names must match in order and spelling, including forms such as "workpplaceId",
// "passsword" and "_id".
TEST(OperationTable, WireNamesAsTheServerSpellsThem) {
    const WireNameCase cases[] = {
        {"IDAdevovoService", "GetVariable", {"name"}},
        {"IDAdevovoService", "SendEmail", {"emailDistributionAddressId", "subject", "message", "toEmailAddress"}},
        {"IDAdevovoService", "GetDriversByType", {"serverId", "driverType", "property"}},
        {"IDAdevovoService", "GetBranch", {"_id"}},
        {"IDAdevovoService", "IsSessionExists", {"guid"}},
        {"IDAdevovoService", "GetFavoriteFoldersByWorkplace", {"workpplaceId", "folderId", "left_key", "isIncludeChilds"}},
        {"IDAdevovoService", "GetEmployeesByCardType", {"cardType", "moficationDateTime"}},
        {"IDAdevovoConfigurationService", "AddUser", {"login", "passsword", "fullName", "description"}},
        {"IDAdevovoConfigurationService", "GetIncidentArchiveReport", {"begin", "end"}},
        {"IOperatorContract", "GetDataForGraph", {"departmentId", "startedOn", "endedOn", "type"}},
        {"IOperatorContract", "GetPhoto", {"UserId"}},
    };
    for (const WireNameCase& c : cases) {
        const OperationInfo* o = C().operations.Find(c.iface, c.op);
        ASSERT_NE(o, nullptr) << c.op;
        std::vector<std::string> names;
        for (const ParamInfo& p : o->params) names.push_back(p.name);
        EXPECT_EQ(names, c.params) << c.iface << "." << c.op;
    }
}

// Functions plus procedures give the operation count, for example 117 + 237 = 354 for the
// configuration service.
struct InterfaceCount {
    const char* iface;
    int operations, functions, procedures;
};

// The rows are listed in the same order as the interfaces and are counted against the registry's
// interface list in WholeContractTotals.
const InterfaceCount kInterfaceCounts[] = {
    {"IDAdevovoService", 232, 226, 6},
    {"ILMonitoringService", 1, 0, 1},
    {"ILSubnetworkSubscribeService", 1, 0, 1},
    {"IDAdevovoConfigurationService", 354, 117, 237},
    {"IOperatorContract", 14, 14, 0},
};

// For each interface, the declared count, the stored count and the positions must agree. Names
// must be unique and every SOAPAction non-empty.
TEST(OperationTable, EveryPositionOnceWithItsKind) {
    for (const InterfaceCount& c : kInterfaceCounts) {
        SCOPED_TRACE(c.iface);
        const InterfaceInfo* i = C().operations.FindInterface(c.iface);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->declaredOperations, c.operations);
        ASSERT_EQ(static_cast<int>(i->operations.size()), c.operations);
        int functions = 0, procedures = 0;
        std::set<std::string> names;
        for (int p = 1; p <= c.operations; ++p) {
            // Positions count from 1, so position p is stored at index p - 1.
            const OperationInfo& o = *i->operations[static_cast<std::size_t>(p - 1)];
            EXPECT_EQ(o.position, p) << "positions 1.." << c.operations << " each once, in order";
            EXPECT_TRUE(names.insert(o.name).second) << o.name << " twice";
            (o.function ? functions : procedures)++;
            EXPECT_FALSE(i->SoapAction(o).empty()) << o.name;
        }
        EXPECT_EQ(functions, c.functions);
        EXPECT_EQ(procedures, c.procedures);
    }
}

// 232 + 1 + 1 + 354 + 14 = 602 operations, of which 357 are functions and 245 are procedures.
TEST(OperationTable, WholeContractTotals) {
    int ops = 0, functions = 0, procedures = 0, params = 0;
    for (const auto& i : C().operations.Interfaces())
        for (const auto& o : i->operations) {
            ++ops;
            (o->function ? functions : procedures)++;
            params += static_cast<int>(o->params.size());
        }
    EXPECT_EQ(ops, 602);
    EXPECT_EQ(functions, 226 + 117 + 14);
    EXPECT_EQ(procedures, 6 + 1 + 1 + 237);
    // The report's total must also agree with ContractTotals, not just with the rows counted here.
    EXPECT_EQ(C().report.counts.totalOperations(), ContractTotals().operations);
    ASSERT_EQ(C().operations.Interfaces().size(), std::size(kInterfaceCounts));

    // Every parameter and result type resolved, once the data contract is in.
    if (!TypesComplete())
        GTEST_SKIP() << "the data contract's rows are not all in yet (" << C().report.counts.classRegistrations() << "/"
                     << ContractTotals().classRegistrations << " classes)";
    std::vector<std::string> unresolved;
    for (const auto& i : C().operations.Interfaces())
        for (const auto& o : i->operations) {
            for (const ParamInfo& p : o->params)
                if (!p.type) unresolved.push_back(i->name + "." + o->name + "(" + p.name + "): " + p.typeName);
            if (o->function && !o->result.type)
                unresolved.push_back(i->name + "." + o->name + " result: " + o->result.typeName);
        }
    // The message, and so front(), is only evaluated when the check fails, which is when the list
    // is not empty.
    EXPECT_TRUE(unresolved.empty()) << unresolved.size() << " unresolved, first: " << unresolved.front();
    EXPECT_EQ(kUntypedOperations, 0) << "every operation has its typed method";
}

using Names = std::set<std::string>;

// Builds "Iface.Op" for a result or "Iface.Op.param" for a parameter, the form the expected sets
// below use.
std::string Key(const OperationInfo& o, const std::string& param = "") {
    return o.iface->name + "." + o.name + (param.empty() ? "" : "." + param);
}

// Requires the exact sets of nillable and namespace departures, so a missing mark and an extra one
// both fail.
TEST(OperationTable, DeparturesFromTheDefaultDescriptorsNoMoreNoFewer) {
    const Names nillableGuids = {
        "IDAdevovoService.GetEmployeePageForAlcoGroup.employeeSearchId",
        "IDAdevovoService.GetFolders.folderId",
        "IDAdevovoService.GetFoldersWithAccessLevel.folderId",
        "IDAdevovoService.GetFavoriteFolders.folderId",
        "IDAdevovoService.GetFavoriteFoldersByWorkplace.folderId",
        "IDAdevovoService.GetFavoriteFoldersWithEmployeeGroups.folderId",
        "IDAdevovoService.GetFavoriteFoldersWithEmployeeGroupsByWorkplace.folderId",
        "IDAdevovoService.PutNotify.id",
        "IDAdevovoService.GetListAcsEmployeesByGroup.foundEmployeeId",
        "IDAdevovoConfigurationService.MoveFolder.parentId",
        "IDAdevovoConfigurationService.MoveFolder.beforeFolderId",
        "IDAdevovoConfigurationService.MoveFolder.afterFolderId",
        "IDAdevovoConfigurationService.MoveFavoriteFolder.parentId",
        "IDAdevovoConfigurationService.MoveFavoriteFolder.beforeFolderId",
        "IDAdevovoConfigurationService.MoveFavoriteFolder.afterFolderId",
        "IDAdevovoConfigurationService.MoveFavoriteFolderByWorkplace.parentId",
        "IDAdevovoConfigurationService.MoveFavoriteFolderByWorkplace.beforeFolderId",
        "IDAdevovoConfigurationService.MoveFavoriteFolderByWorkplace.afterFolderId",
        "IDAdevovoConfigurationService.SetAccessLevelToFolder.folderID",
        "IDAdevovoConfigurationService.GetViolationPlan.group",
        "IDAdevovoConfigurationService.SetViolationPlan.group",
        "IDAdevovoConfigurationService.AddAcsEmployeeGroup.parentId",
        "IDAdevovoConfigurationService.AddAcsEmployeeGroupWithGroupType.parentId",
        "IDAdevovoConfigurationService.AddLogMessageForAccessPoint.operatorID",
        "IDAdevovoConfigurationService.AddLogMessageForAccessPoint.vehicleID",
        "IOperatorContract.GetDepartmentTree.departmentId",
    };
    const Names nillableDateTimes = {
        "IDAdevovoService.GetEmployeesByCardType.moficationDateTime",
        "IDAdevovoConfigurationService.UpdateAcsKeyEndTime.endDate",
        "IDAdevovoConfigurationService.SetAdditionalDateTimeValue.value",
    };
    const Names nillableDoubles = {"IDAdevovoConfigurationService.SetAdditionalDoubleValue.value"};
    const Names nillableEnumerations = {
        "IOperatorContract.GetDataForPeriodByDepartments.type",
        "IOperatorContract.GetDataForGraph.type",
        "IOperatorContract.GetListOfViolations.type",
        "IOperatorContract.GetListOfViolationsByLogin.type",
    };
    // The union of all the nillable groups, compared against both the row marks and the loaded
    // descriptors.
    Names nillable;
    for (const Names* s : {&nillableGuids, &nillableDateTimes, &nillableDoubles, &nillableEnumerations})
        nillable.insert(s->begin(), s->end());

    // What the rows mark, and what the loaded descriptors make of it.
    Names marked, ownNamespace, markedResults, departing, departingNs, departingResults, serviceResults;
    std::map<std::string, std::string> typeOf;
    // A nilOverride of 0 or more is a mark in the row, and a negative value means there is none. A
    // parameter departs when its loaded nillable flag differs from DefaultNillable for its type,
    // or when its namespace differs from the type's own. A result is nillable by default only for
    // object, array, bytes and string kinds.
    for (const auto& i : C().operations.Interfaces())
        for (const auto& o : i->operations) {
            for (const ParamInfo& p : o->params) {
                std::string k = Key(*o, p.name);
                typeOf[k] = p.typeName;
                if (p.nilOverride >= 0) marked.insert(k);
                if (!p.nsOverride.empty()) ownNamespace.insert(k);
                if (p.type && p.nillable != DefaultNillable(*p.type)) departing.insert(k);
                if (p.type && p.typeNs != p.type->ns) departingNs.insert(k);
            }
            if (o->function && o->result.nilOverride >= 0) markedResults.insert(Key(*o));
            if (o->function && o->result.type) {
                ValueKind kd = o->result.type->kind;
                bool byDefault = kd == ValueKind::Object || kd == ValueKind::Array || kd == ValueKind::Bytes ||
                                 kd == ValueKind::String;
                if (o->result.nillable != byDefault) departingResults.insert(Key(*o));
                if (o->result.typeNs == kNs) serviceResults.insert(Key(*o));
            }
        }
    EXPECT_EQ(marked, nillable);
    // Each marked parameter must also have the type its group implies.
    for (const std::string& k : nillableGuids) EXPECT_EQ(typeOf[k], "guid") << k;
    for (const std::string& k : nillableDateTimes) EXPECT_EQ(typeOf[k], "TXSDateTime") << k;
    for (const std::string& k : nillableDoubles) EXPECT_EQ(typeOf[k], "Double") << k;
    for (const std::string& k : nillableEnumerations) EXPECT_EQ(typeOf[k], "ViolationType") << k;
    EXPECT_EQ(ownNamespace, Names{"IDAdevovoService.GetServerDriversFullInfo.workplaceModuleId"});
    EXPECT_EQ(markedResults, Names{"IDAdevovoService.PutNotify"});

    // The second parameter of this operation must carry the serialization namespace and be
    // nillable, and PutNotify's result must be nillable.
    const OperationInfo& wm = C().operations.Get("IDAdevovoService", "GetServerDriversFullInfo");
    EXPECT_EQ(wm.params[1].typeNs, std::string(kSerializationNs));
    EXPECT_TRUE(wm.params[1].nillable);
    const OperationInfo& put = C().operations.Get("IDAdevovoService", "PutNotify");
    EXPECT_TRUE(put.result.nillable);

    // The marks above only need the rows; the comparisons below need resolved types, so they come
    // after the skip.
    if (!TypesComplete()) GTEST_SKIP() << "the loaded descriptors are checked once the data contract is in";
    EXPECT_EQ(departing, nillable);
    EXPECT_EQ(departingNs, Names{"IDAdevovoService.GetServerDriversFullInfo.workplaceModuleId"});
    EXPECT_EQ(departingResults, Names{"IDAdevovoService.PutNotify"});
    // GeEmployeesView is the only function whose result is declared in the service namespace.
    EXPECT_EQ(serviceResults, Names{"IDAdevovoService.GeEmployeesView"});
}

// One line of the description as the generator reads it.
struct DescribedParam {
    // The key is "Iface.Op.param". A nil token starting with "nil" means nillable, and the
    // namespace token may end in '!'.
    std::string key, type, nil, ns;
};

// Reads the description line by line, checks each function and procedure against the registry, and
// collects the parameters. It then walks the registry in order and compares each parameter with
// the next one collected, so order matters as well as content.
TEST(OperationTable, DescriptionMatchesWhatWasLoaded) {
    std::ifstream in(KV_OPERATIONS_DESCRIPTION);
    ASSERT_TRUE(in) << KV_OPERATIONS_DESCRIPTION;
    std::string line, iface, op;
    std::vector<DescribedParam> params;
    int operations = 0;
    while (std::getline(in, line)) {
        // Everything from '#' onwards is a comment.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream w(line);
        std::string kind;
        // A line with no words, whether blank or only a comment, is skipped.
        if (!(w >> kind)) continue;
        // The interface and operation names persist across lines, so later lines are read as
        // belonging to the last ones declared.
        if (kind == "interface") w >> iface;
        if (kind == "function" || kind == "procedure") {
            int position = 0;
            // A function line continues with its result's type, nil mark and namespace token; a
            // procedure line ends after the name.
            w >> position >> op;
            ++operations;
            const OperationInfo* o = C().operations.Find(iface, op);
            ASSERT_NE(o, nullptr) << iface << "." << op;
            EXPECT_EQ(o->position, position) << op;
            EXPECT_EQ(o->function, kind == "function") << op;
            if (o->function) {
                std::string type, nil, ns;
                w >> type >> nil >> ns;
                EXPECT_EQ(o->result.typeName, type) << op;
                if (o->result.type) {
                    // rfind at position 0 tests whether the mark starts with "nil".
                    EXPECT_EQ(o->result.nillable, nil.rfind("nil", 0) == 0) << op;
                    EXPECT_EQ(o->result.typeNs, ResolveNamespaceToken(ns, ContractNamespaceTokens())) << op;
                }
            }
        }
        if (kind == "param") {
            DescribedParam p;
            std::string name;
            w >> name >> p.type >> p.nil >> p.ns;
            p.key = iface + "." + op + "." + name;
            params.push_back(p);
        }
    }
    EXPECT_EQ(operations, 602);
    // Parameters in order, with their types, nillable marks and namespaces.
    std::size_t at = 0, resolved = 0;
    for (const auto& i : C().operations.Interfaces())
        for (const auto& o : i->operations)
            for (const ParamInfo& p : o->params) {
                // Stops the walk before indexing past the collected parameters if the registry has
                // more than the file.
                ASSERT_LT(at, params.size());
                const DescribedParam& d = params[at++];
                ASSERT_EQ(d.key, Key(*o, p.name));
                EXPECT_EQ(d.type, p.typeName) << d.key;
                if (!p.type) continue;
                ++resolved;
                EXPECT_EQ(p.nillable, d.nil.rfind("nil", 0) == 0) << d.key;
                // A trailing '!' is dropped before the namespace token is resolved.
                std::string ns = d.ns.back() == '!' ? d.ns.substr(0, d.ns.size() - 1) : d.ns;
                EXPECT_EQ(p.typeNs, ResolveNamespaceToken(ns, ContractNamespaceTokens())) << d.key;
            }
    // Both sides must have the same number of parameters, so extra lines in the file fail as well.
    EXPECT_EQ(at, params.size());
    if (TypesComplete()) {
        // Once the data contract is complete, every described parameter must have resolved to a
        // type.
        EXPECT_EQ(resolved, params.size());
    }
}

} // namespace

} // namespace operation_table_test
