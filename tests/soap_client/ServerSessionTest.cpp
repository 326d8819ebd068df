// Typed calls of a server session against the HTTPS SOAP stub on 127.0.0.1:
// the request each call sends (SOAPAction, header, body with its namespaces
// and member order), the result read back, where results live, and errors.
#include "DAdevovoService.h"
#include "RequestXml.h"
#include "ServerAnswers.h"
#include "ServerStubTest.h"
#include "SoapStub.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace server_session_test {

using namespace kv::soap;
using namespace kv::soapclient;
using namespace kvtest;
using nlohmann::json;

namespace {

// kNs is the body namespace of the service's own interfaces, shown as svc in expected bodies. The
// constants below are data-contract namespaces, each built from kDc and a dotted group of entity
// types, so that members of request objects and answers can be checked against the namespace their
// type lives in.
const std::string kNs(ServiceNamespace);
// The password holds $, <, & and >, so the request must XML-escape it in the header. CheckHeader
// compares the parsed Password text with it, and ErrorCase uses it as the default password that no
// error text may contain.
const std::string kPassword = "Pa$$w0rd<&>";
// Shared prefix of the data-contract namespaces; each constant below appends one type group to it.
const std::string kDc = "http://schemas.datacontract.org/2004/07/";
const std::string kEmpNs = kDc + "Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.Employees";
const std::string kFolderNs = kDc + "Quellbrandtex.Korvesta.DAL.Entities.Entity.Folder";
const std::string kLogNs = kDc + "Quellbrandtex.Korvesta.DAL.Entities.Entity.Log";
const std::string kCmdNs = kDc + "Quellbrandtex.Korvesta.DAL.Entities.Entity.CommandNotification";
const std::string kTagNs = kDc + "Quellbrandtex.Korvesta.DAL.Entities.Entity.Tag";
const std::string kModelsNs = kDc + "Korvesta.Models";
const std::string kAlcoNs = kDc + "Quellbrandtex.Korvesta.DAL.Entities.Entity.ACS.AlcoGroup";
const std::string kServicesNs = kDc + "Quellbrandtex.Korvesta.Net.Services.Entities";
// Maps each namespace URI to the short prefix that Describe prints after @. An expected body such
// as guid@arrays="g-1" therefore pins both the local name and the namespace of every element.
const std::map<std::string, std::string> kShort = {
    {kNs, "svc"},
    {kEmpNs, "emp"},
    {kFolderNs, "folder"},
    {kLogNs, "log"},
    {kCmdNs, "cmd"},
    {kTagNs, "tag"},
    {kModelsNs, "models"},
    {kAlcoNs, "alco"},
    {kServicesNs, "services"},
    {"http://tempuri.org/", "tempuri"},
    {"http://schemas.microsoft.com/2003/10/Serialization/", "ser"},
    {"http://schemas.microsoft.com/2003/10/Serialization/Arrays", "arrays"},
};

// Builds one stub rule: a request whose SOAPAction matches action gets body with the given HTTP
// status, which defaults to 200. The call tests use "*" for any action and then check the sent
// action from the recorded request.
json Rule(const std::string& action, const std::string& body, int status = 200) {
    return {{"action", action}, {"body", body}, {"status", status}};
}

// Wraps the rules in the object that the SoapStub constructor and SetScenario take. Scenario({})
// leaves a stub with no rules until a test installs some.
json Scenario(std::vector<json> rules) { return {{"rules", rules}}; }

// <OpResponse xmlns="ns"><OpResult>inner</OpResult></OpResponse> in the given body namespace.
std::string Answer(const std::string& op, const std::string& inner, const std::string& ns = kNs) {
    // Binds a to kEntityNs, b to the arrays namespace and i to the XSI namespace on the Result
    // element, so inner can use a:, b: and i:nil without declaring them. For example,
    // Answer("Connect", "c-1") gives ConnectResponse holding ConnectResult with the text c-1.
    return Envelope("<" + op + "Response xmlns=\"" + ns + "\"><" + op + "Result xmlns:a=\"" + kEntityNs +
                    "\" xmlns:b=\"" + kArraysNs + "\" xmlns:i=\"" + kXsiNsUri + "\">" + inner + "</" + op +
                    "Result></" + op + "Response>");
}

// The same with the members' namespace bound to the prefix a.
std::string AnswerIn(const std::string& op, const std::string& membersNs, const std::string& inner,
                     const std::string& ns = kNs) {
    // Used where the result's members live in a data-contract namespace of their own. For example,
    // AnswerIn("GetFolders", kFolderNs, ...) makes a:FolderInfo resolve in kFolderNs rather than
    // kEntityNs.
    return Envelope("<" + op + "Response xmlns=\"" + ns + "\"><" + op + "Result xmlns:a=\"" + membersNs +
                    "\" xmlns:b=\"" + kArraysNs + "\" xmlns:i=\"" + kXsiNsUri + "\">" + inner + "</" + op +
                    "Result></" + op + "Response>");
}

// A response element with no Result child. It is the normal answer of an operation without a
// result; for an operation that has one, the errors test expects MissingResult from it.
std::string Empty(const std::string& op, const std::string& ns = kNs) {
    return Envelope("<" + op + "Response xmlns=\"" + ns + "\"/>");
}

// Turns a dateTime literal into the value the typed calls take. The optional is dereferenced
// directly, and every literal passed here is a valid dateTime text.
DateTimeValue Time(const char* text) { return *ParseDateTime(text); }

// Date-times just outside what a dateTime text carries: the year after 9999,
// a year before 0001 (-0003-12-31), an offset of 6000 minutes.
DateTimeValue YearAfter9999() { return DateTimeValue{Time("9999-12-31T23:59:59.999Z").wallMs + 1, 0, true}; }
// Steps back 1097 days from the first instant of year 1. The 366 days of leap year 0 and 365 each
// for years -1 and -2 reach the start of year -2; one more day lands at the last day of year -3,
// which the error test expects as "year -3".
DateTimeValue YearMinus3() { return DateTimeValue{Time("0001-01-01T00:00:00.000Z").wallMs - 1097LL * 86400000, 0, true}; }
// Keeps a valid wall time but sets the offset field to 6000 minutes, which is 100 hours and more
// than a dateTime text can express. The error test expects a Conversion error before anything is
// sent.
DateTimeValue OffsetOf6000() { return DateTimeValue{Time("2026-12-15T10:00:00.000").wallMs, 6000, true}; }

// Fixture over ServerStubTest, whose cert_ and three-argument Login the tests use; it adds a login
// with the fixed credentials.
class ServerSessionTest : public ServerStubTest {
protected:
    // Every call test logs in as operator with kPassword. The errors test calls the base Login
    // directly so that it can try other passwords.
    ServerLogin Login(const SoapStub& stub) { return ServerStubTest::Login(stub, "operator", kPassword); }
};

// The header every call carries: a Security element without mustUnderstand,
// a Timestamp 65 minutes wide, the login and the password.
void CheckHeader(const RequestXml& r, int64_t& lastCreatedUtc) {
    // Walks Header then Security below the envelope root. If Security is absent, ASSERT_TRUE
    // returns from this void helper only, and the caller carries on.
    pugi::xml_node sec = r.Find(r.Root(), {"Header", "Security"});
    ASSERT_TRUE(sec);
    // No attribute of Security may have mustUnderstand anywhere in its name, so both prefixed and
    // unprefixed forms fail.
    for (auto a : sec.attributes()) EXPECT_EQ(std::string(a.name()).find("mustUnderstand"), std::string::npos);
    auto c = ParseDateTime(r.Text({"Header", "Security", "Timestamp", "Created"}));
    auto e = ParseDateTime(r.Text({"Header", "Security", "Timestamp", "Expires"}));
    ASSERT_TRUE(c && e);
    // Expires must be exactly 65 minutes (3,900,000 ms) after Created. Both are compared in UTC,
    // so any offsets the two texts carry cancel out.
    EXPECT_EQ(e->UtcMs() - c->UtcMs(), 65 * 60 * 1000);
    // Created must be strictly later than the previous call's Created. Because RunCalls' clock
    // rises 1000 ms per read, a timestamp reused from an earlier call fails here.
    EXPECT_GT(c->UtcMs(), lastCreatedUtc) << "renewed before the call";
    // Written back through the reference so the next case in the same RunCalls loop compares
    // against this call.
    lastCreatedUtc = c->UtcMs();
    EXPECT_EQ(r.Text({"Header", "Security", "UsernameToken", "Username"}), "operator");
    // Text yields the parsed element text, so the XML-escaped password on the wire must read back
    // as the raw kPassword.
    EXPECT_EQ(r.Text({"Header", "Security", "UsernameToken", "Password"}), kPassword);
}

// One typed call for RunCalls. Its answer becomes a catch-all stub rule, call runs inside a
// ResultScope, and then the single recorded request is checked for action, header and body.
struct CallCase {
    const char* what;
    std::string answer;                       // the stub's answer to the call
    // Any exception call throws is caught by RunCalls and recorded as a failure with its text, so
    // the remaining cases still run.
    std::function<void(ServerSession&)> call; // the typed call and the checks of its result
    // Written without quotes; RunCalls wraps it in double quotes when comparing with the HTTP
    // header.
    std::string action;                       // SOAPAction sent
    // Compact form: name@prefix followed by ="text", =nil, or the children in parentheses, with
    // prefixes taken from kShort. Empty text shows as ="", which differs from =nil.
    std::string body;                         // the operation element as Describe writes it
};

// All cases share one session and one stub, in order. Each case therefore also shows that the
// session is still usable after the previous one.
void RunCalls(SoapStub& stub, const ServerLogin& login, const std::vector<CallCase>& cases) {
    ServerSession session(login);
    // Fixed start value for the injected clock. Each read adds 1000 ms before returning, so every
    // Created is later than the last, as CheckHeader requires. The lambda captures clock by
    // reference, and both clock and session live until RunCalls returns.
    int64_t clock = 1797328947000;
    session.SetClock([&] { return clock += 1000; });
    // Starts at zero so that the first call's Created passes the strictly-greater check.
    int64_t lastCreated = 0;
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the stub's rules for this case only. "*" answers whatever action is sent, which
        // is why the action is checked from the recorded request rather than through rule
        // matching.
        stub.SetScenario(Scenario({Rule("*", c.answer)}));
        // Requests() holds every request recorded so far. Comparing the count before and after the
        // call proves that it sent exactly one.
        std::size_t before = stub.Requests().size();
        {
            // Results that point into session storage need an open scope. The braces close it
            // before the request is inspected, so this scope and any inner ones a case opens are
            // all released, and openScopes() can reach zero at the end.
            ResultScope scope(session);
            try {
                // The lambda both makes the typed call and checks its result; ASSERT failures
                // inside it only leave the lambda.
                c.call(session);
            } catch (const std::exception& e) {
                // ADD_FAILURE is non-fatal, so the request checks below still run. A call that
                // sent its request but could not read the answer reports both problems.
                ADD_FAILURE() << e.what();
            }
        }
        auto reqs = stub.Requests();
        // This ASSERT returns from RunCalls altogether, skipping later cases, when the call sent
        // no request or more than one.
        ASSERT_EQ(reqs.size(), before + 1);
        // The header value carries surrounding double quotes, for example the data interface's
        // action for GenerateKey in quotes.
        EXPECT_EQ(reqs.back().Header("SOAPAction"), "\"" + c.action + "\"");
        RequestXml r(reqs.back().body);
        // Checks the security header and moves lastCreated forward for the next case.
        CheckHeader(r, lastCreated);
        // The whole operation element is compared as one string, so member order, namespaces, nil
        // versus empty, and escaping all count.
        EXPECT_EQ(Describe(r.Operation(), kShort), c.body);
    }
    // Every scope opened by RunCalls and by the case lambdas must be closed by now.
    EXPECT_EQ(session.openScopes(), 0);
}

TEST_F(ServerSessionTest, CallsOfTheDataService) {
    // The SOAPAction is kNs, then the interface name, then the operation. The expected bodies show
    // that both interfaces keep the body in kNs.
    const std::string data = kNs + "/ILDataService/", svc = kNs + "/IDAdevovoService/";
    // The first key is -(2^53 + 1). 2^53 + 1 is the smallest positive integer a double cannot hold
    // exactly, so a value read through a double would come back as a neighbour and fail the
    // equality.
    std::vector<CallCase> cases = {
        {"Int64 result beyond a double's precision, no parameters",
         Answer("GenerateKey", "-9007199254740993"),
         [](ServerSession& s) { EXPECT_EQ(s.GenerateKey(), -9007199254740993LL); }, data + "GenerateKey",
         "GenerateKey@svc=\"\""},
        {"guid and Integer in, bytes out", Answer("GetAcsEmployeePhoto", "AAEC/w=="),
         [](ServerSession& s) {
             // The result text must come back as these four raw bytes, including a zero byte, so
             // the comparison uses a length-built string. The photo number -7 shows that a
             // negative Integer goes as its text.
             EXPECT_EQ(s.GetAcsEmployeePhoto("e-1", -7), std::string("\x00\x01\x02\xff", 4));
         },
         data + "GetAcsEmployeePhoto", "GetAcsEmployeePhoto@svc(employeeId@svc=\"e-1\", photoNumber@svc=\"-7\")"},
        {"texts with and without a value", Empty("SendEmail"),
         [](ServerSession& s) { s.SendEmail("d-1", "Тема <1>", TXSString(), ""); }, data + "SendEmail",
         "SendEmail@svc(emailDistributionAddressId@svc=\"d-1\", subject@svc=\"Тема <1>\", message@svc=nil, "
         "toEmailAddress@svc=\"\")"},
        {"array of guids in, array of guids out",
         Answer("GetAcsEmployeesGuidsByGroups", "<b:guid>e-1</b:guid><b:guid>e-2</b:guid>"),
         [](ServerSession& s) {
             // The empty string is still sent as a third guid item with empty text rather than
             // being dropped.
             const std::string_view groups[] = {"g-1", "g-2", ""};
             // The result items are string_views into session storage, which is why every call
             // runs inside RunCalls' ResultScope.
             TArray<std::string_view> ids = s.GetAcsEmployeesGuidsByGroups(groups, true);
             // ASSERT leaves the lambda on a wrong count, so the indexed reads below never go out
             // of range.
             ASSERT_EQ(ids.size(), 2u);
             EXPECT_EQ(ids[0], "e-1");
             EXPECT_EQ(ids[1], "e-2");
         },
         data + "GetAcsEmployeesGuidsByGroups",
         "GetAcsEmployeesGuidsByGroups@svc(groupIds@svc(guid@arrays=\"g-1\", guid@arrays=\"g-2\", guid@arrays=\"\"), "
         "isShowRemoved@svc=\"true\")"},
        {"empty array goes without items", Answer("GetAcsVehiclesGuidsByGroups", ""),
         [](ServerSession& s) { EXPECT_TRUE(s.GetAcsVehiclesGuidsByGroups({}, false).empty()); },
         data + "GetAcsVehiclesGuidsByGroups",
         "GetAcsVehiclesGuidsByGroups@svc(groupIds@svc=\"\", isShowRemoved@svc=\"false\")"},
        {"guid result under the client interface's name", Answer("Connect", "c0ffee00-0000-0000-0000-000000000001"),
         [](ServerSession& s) { EXPECT_EQ(s.Connect(), "c0ffee00-0000-0000-0000-000000000001"); }, svc + "Connect",
         "Connect@svc=\"\""},
        {"parameter named guid", Answer("IsSessionExists", "true"),
         [](ServerSession& s) { EXPECT_TRUE(s.IsSessionExists("c0ffee00")); }, svc + "IsSessionExists",
         "IsSessionExists@svc(guid@svc=\"c0ffee00\")"},
        {"a Boolean result read whatever the case of its element", Envelope("<IsAdminResponse xmlns=\"" + kNs +
                                                                            "\"><isadminresult>1</isadminresult>"
                                                                            "</IsAdminResponse>"),
         [](ServerSession& s) { EXPECT_TRUE(s.IsAdmin()); }, svc + "IsAdmin", "IsAdmin@svc=\"\""},
    };
    // The stub starts with no rules; RunCalls installs one per case.
    SoapStub stub(cert_, Scenario({}));
    // Logs in against this same stub before the first case runs.
    RunCalls(stub, Login(stub), cases);
}

TEST_F(ServerSessionTest, CallsOfTheSmallInterfaces) {
    // cfg and op are SOAPAction prefixes. The operator contract lives under the tempuri namespace
    // both in its action and, as the expected bodies show, in its body element and parameters,
    // unlike the interfaces whose bodies stay in kNs.
    const std::string cfg = kNs + "/IDAdevovoConfigurationService/", op = "http://tempuri.org/IOperatorContract/";
    std::vector<CallCase> cases = {
        {"Ping: empty element, empty response element", Empty("Ping"), [](ServerSession& s) { s.Ping(); },
         kNs + "/ILMonitoringService/Ping", "Ping@svc=\"\""},
        {"subscription with its guid", Empty("ProcessSubnetworkStateChanged"),
         [](ServerSession& s) { s.ProcessSubnetworkStateChanged("sub-1"); },
         kNs + "/ILSubnetworkSubscribeService/ProcessSubnetworkStateChanged",
         "ProcessSubnetworkStateChanged@svc(subnetworkId@svc=\"sub-1\")"},
        {"date-times with offset and in UTC as begin and end", Answer("GetIncidentArchiveReport", "UEs="),
         [](ServerSession& s) {
             // begin keeps its +03:00 offset and end keeps its Z in the sent text, both with three
             // fractional digits, so offsets go as given rather than being converted to UTC.
             EXPECT_EQ(s.GetIncidentArchiveReport(Time("2026-12-01T08:30:00.250+03:00"),
                                                  Time("2026-12-31T23:59:59.999Z")),
                       "PK");
         },
         cfg + "GetIncidentArchiveReport",
         "GetIncidentArchiveReport@svc(begin@svc=\"2026-12-01T08:30:00.250+03:00\", "
         "end@svc=\"2026-12-31T23:59:59.999Z\")"},
        {"operator contract: WCF default namespace, Double in, Integer out",
         Answer("SaveSystematicViolation", "3", "http://tempuri.org/"),
         [](ServerSession& s) { EXPECT_EQ(s.SaveSystematicViolation("u-1", 12.5), 3); }, op + "SaveSystematicViolation",
         "SaveSystematicViolation@tempuri(userId@tempuri=\"u-1\", percentValue@tempuri=\"12.5\")"},
        {"Double result", Answer("GetSystematicViolationByLogin", "-0.125", "http://tempuri.org/"),
         [](ServerSession& s) { EXPECT_EQ(s.GetSystematicViolationByLogin("ivanov"), -0.125); },
         op + "GetSystematicViolationByLogin", "GetSystematicViolationByLogin@tempuri(login@tempuri=\"ivanov\")"},
        {"GetPhoto of the operator contract, by its interface", Answer("GetPhoto", "/9j/", "http://tempuri.org/"),
         [](ServerSession& s) { EXPECT_EQ(s.Operator().GetPhoto("u-2"), "\xff\xd8\xff"); }, op + "GetPhoto",
         "GetPhoto@tempuri(UserId@tempuri=\"u-2\")"},
    };
    SoapStub stub(cert_, Scenario({}));
    RunCalls(stub, Login(stub), cases);
}

// Class arguments and results, arrays and enumerations of the data interface. Cases that build
// request objects open their own ResultScope inside the lambda.
TEST_F(ServerSessionTest, ObjectsArraysAndEnumerationsOfTheDataService) {
    const std::string data = kNs + "/ILDataService/";
    std::vector<CallCase> cases = {
        {"class argument with its members in its namespace, enumerations, nillable guid sent empty",
         AnswerIn("GetEmployeePageForAlcoGroup", kEmpNs,
                  "<a:Count>3</a:Count><a:Employees/><a:FoundIndex>-1</a:FoundIndex><a:IsFound>false</a:IsFound>"
                  "<a:PageNumber>2</a:PageNumber>"),
         [](ServerSession& s) {
             // Nested inside RunCalls' scope. Objects made by New live here and are released when
             // the lambda returns.
             ResultScope request(s);
             // The body lists FirstNameContains, IsLock, then KeyNumber in the emp namespace.
             // Members are therefore written in a fixed order, here alphabetical, not in the order
             // of the setter calls, and in the class's own namespace rather than svc.
             EmployeesFilter2* filter = request.New<EmployeesFilter2>();
             // 123456789012 is beyond the int32 range, so the member must travel as a 64-bit
             // integer.
             filter->SetKeyNumber(123456789012);
             filter->SetFirstNameContains("Ив");
             filter->SetIsLock(true);
             // Enumerations go as their names (FullName, Descending). The empty employeeSearchId
             // goes as empty text, not nil.
             const EmployeesInfoData3* page = s.GetEmployeePageForAlcoGroup(
                 "g-1", 2, 50, EmployeeSortedColumn::FullName, SortOrder::Descending, filter, "", false);
             // A non-nil Result element yields an object. ASSERT leaves the lambda on null, so the
             // reads below never touch a null page.
             ASSERT_NE(page, nullptr);
             EXPECT_EQ(page->Count(), 3);
             EXPECT_EQ(page->PageNumber(), 2);
             EXPECT_EQ(page->FoundIndex(), -1);
             // The empty a:Employees element reads as an empty array.
             EXPECT_TRUE(page->Employees().empty());
         },
         data + "GetEmployeePageForAlcoGroup",
         "GetEmployeePageForAlcoGroup@svc(alcoGroupId@svc=\"g-1\", pageNumber@svc=\"2\", pageSize@svc=\"50\", "
         "sortedColumn@svc=\"FullName\", sortOrder@svc=\"Descending\", filter@svc(FirstNameContains@emp=\"Ив\", "
         "IsLock@emp=\"true\", KeyNumber@emp=\"123456789012\"), employeeSearchId@svc=\"\", onlyCount@svc=\"false\")"},
        {"no filter object goes as nil; a nil class result is no object",
         Envelope("<GetEmployeePageForAlcoGroupResponse xmlns=\"" + kNs +
                  "\"><GetEmployeePageForAlcoGroupResult i:nil=\"true\" xmlns:i=\"" + kXsiNsUri +
                  "\"/></GetEmployeePageForAlcoGroupResponse>"),
         [](ServerSession& s) {
             // A nullptr filter is written as filter=nil. A Result element with i:nil="true" makes
             // the call return nullptr rather than an empty object.
             EXPECT_EQ(s.GetEmployeePageForAlcoGroup("g-1", 1, 10, EmployeeSortedColumn::None, SortOrder::None,
                                                     nullptr, "e-9", true),
                       nullptr);
         },
         data + "GetEmployeePageForAlcoGroup",
         "GetEmployeePageForAlcoGroup@svc(alcoGroupId@svc=\"g-1\", pageNumber@svc=\"1\", pageSize@svc=\"10\", "
         "sortedColumn@svc=\"None\", sortOrder@svc=\"None\", filter@svc=nil, employeeSearchId@svc=\"e-9\", "
         "onlyCount@svc=\"true\")"},
        {"TXSInteger without value, array of objects out with inherited members",
         AnswerIn("GetFolders", kFolderNs,
                  "<a:FolderInfo><a:Name>Корень</a:Name><a:Owner>AccessLevel</a:Owner><a:ID>f-1</a:ID>"
                  "<a:Right>4</a:Right></a:FolderInfo><a:FolderInfo i:nil=\"true\"/>"),
         [](ServerSession& s) {
             // std::nullopt for left_key is sent as nil, while the empty folderId goes as empty
             // text.
             TArray<FolderInfo2> folders = s.GetFolders(OwnerType::AccessLevel, "", std::nullopt, true);
             ASSERT_EQ(folders.size(), 2u);
             // The second FolderInfo carries i:nil="true", so items of an object array can be null
             // while the first is a real object.
             ASSERT_NE(folders[0], nullptr);
             EXPECT_EQ(folders[0]->ID(), "f-1");
             EXPECT_EQ(folders[0]->Name_(), "Корень");
             // ID, Name_ and Right all read back from one item, including the members the case
             // title calls inherited.
             EXPECT_EQ(folders[0]->Right(), 4);
             EXPECT_EQ(folders[1], nullptr);
         },
         data + "GetFolders",
         "GetFolders@svc(ownerType@svc=\"AccessLevel\", folderId@svc=\"\", left_key@svc=nil, "
         "isIncludeChilds@svc=\"true\")"},
        {"TXSInteger with value", AnswerIn("GetFavoriteFolders", kFolderNs, ""),
         [](ServerSession& s) { EXPECT_TRUE(s.GetFavoriteFolders("u-1", "f-2", -7, false).empty()); },
         data + "GetFavoriteFolders",
         "GetFavoriteFolders@svc(userId@svc=\"u-1\", folderId@svc=\"f-2\", left_key@svc=\"-7\", "
         "isIncludeChilds@svc=\"false\")"},
        {"arrays of enumerations, guids and an empty one, date-times in",
         AnswerIn("GetEvents", kLogNs, "<a:Count>9000000000</a:Count><a:Messages/>"),
         [](ServerSession& s) {
             // Each enumeration item goes as a LogMsgType element in the log namespace with its
             // name as text, while guid items go in the arrays namespace.
             const LogMsgType types[] = {LogMsgType::Warning, LogMsgType::Alarm};
             const std::string_view subjects[] = {"s-1"};
             // The braces pass an empty array for msgSubTypes, which is sent as an element with no
             // items.
             const LogData2* log = s.GetEvents(42, Time("2026-12-01T00:00:00.000+03:00"),
                                               Time("2026-12-02T00:00:00.000+03:00"), types, {}, subjects,
                                               LogSubjectType::Employee, 1, 100, LogMessageSortedColumn::DateTime,
                                               SortOrder::Ascending);
             ASSERT_NE(log, nullptr);
             // 9000000000 exceeds 2^31 - 1, so Count must be read as a 64-bit integer.
             EXPECT_EQ(log->Count(), 9000000000LL);
         },
         data + "GetEvents",
         "GetEvents@svc(fromMessageId@svc=\"42\", fromDateTime@svc=\"2026-12-01T00:00:00.000+03:00\", "
         "toDateTime@svc=\"2026-12-02T00:00:00.000+03:00\", msgTypes@svc(LogMsgType@log=\"Warning\", "
         "LogMsgType@log=\"Alarm\"), msgSubTypes@svc=\"\", subjectIDs@svc(guid@arrays=\"s-1\"), "
         "subjectType@svc=\"Employee\", pageNumber@svc=\"1\", pageSize@svc=\"100\", sortedColumn@svc=\"DateTime\", "
         "sortOrder@svc=\"Ascending\")"},
        {"array of enumerations out",
         AnswerIn("GetLogMessageSubtypesOfReportParameters", kLogNs,
                  "<a:LogMsgSubType>DeviceStateChanged</a:LogMsgSubType><a:LogMsgSubType>ControllerReload"
                  "</a:LogMsgSubType>"),
         [](ServerSession& s) {
             // Enumeration items are read from their names, and their order is kept.
             TArray<LogMsgSubType> sub = s.GetLogMessageSubtypesOfReportParameters("r-1");
             ASSERT_EQ(sub.size(), 2u);
             EXPECT_EQ(sub[0], LogMsgSubType::DeviceStateChanged);
             EXPECT_EQ(sub[1], LogMsgSubType::ControllerReload);
         },
         data + "GetLogMessageSubtypesOfReportParameters",
         "GetLogMessageSubtypesOfReportParameters@svc(id@svc=\"r-1\")"},
        {"class argument; nil guid result of the one nillable guid result",
         Envelope("<PutNotifyResponse xmlns=\"" + kNs + "\"><PutNotifyResult i:nil=\"true\" xmlns:i=\"" + kXsiNsUri +
                  "\"/></PutNotifyResponse>"),
         [](ServerSession& s) {
             ResultScope request(s);
             NotificationState2* n = request.New<NotificationState2>();
             n->SetNotifyName("door");
             // The sent text keeps the .500 milliseconds and the Z suffix.
             n->SetModificationTime(Time("2026-12-15T10:00:00.500Z"));
             n->SetError(-3);
             // i:nil on the guid result gives std::nullopt, which is distinct from the empty
             // string an empty guid would give. The body lists the members in the cmd namespace in
             // a fixed order, not in the order they were set.
             EXPECT_EQ(s.PutNotify(n, ""), std::nullopt);
         },
         data + "PutNotify",
         "PutNotify@svc(command@svc(Error@cmd=\"-3\", ModificationTime@cmd=\"2026-12-15T10:00:00.500Z\", "
         "NotifyName@cmd=\"door\"), id@svc=\"\")"},
        {"guid result with a value", Answer("PutNotify", "n-2"),
         [](ServerSession& s) { EXPECT_EQ(s.PutNotify(nullptr, "n-1"), std::optional<std::string>("n-2")); },
         data + "PutNotify", "PutNotify@svc(command@svc=nil, id@svc=\"n-1\")"},
        {"result class in the service's own namespace holding a schema",
         Envelope("<GeEmployeesViewResponse xmlns=\"" + kNs + "\"><GeEmployeesViewResult><xs:schema id=\"v\" "
                  "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"FIO\"/></xs:schema>"
                  "</GeEmployeesViewResult></GeEmployeesViewResponse>"),
         [](ServerSession& s) {
             const std::string_view ids[] = {"e-1"};
             // The result class holds an XML Schema element, read from Result in kNs itself rather
             // than from a data-contract namespace.
             const GeEmployeesViewResult* view = s.GeEmployeesView(ids);
             ASSERT_NE(view, nullptr);
             // Searches for a fragment rather than comparing the whole text, so namespace
             // declarations or spacing kept with the schema do not matter.
             EXPECT_NE(view->schema().Text().find("element name=\"FIO\""), std::string_view::npos)
                 << view->schema().Text();
         },
         data + "GeEmployeesView", "GeEmployeesView@svc(ids@svc(guid@arrays=\"e-1\"))"},
        {"nillable date-time without value", AnswerIn("GetEmployeesByCardType", kEmpNs, ""),
         [](ServerSession& s) { EXPECT_TRUE(s.GetEmployeesByCardType("ct-1", std::nullopt).empty()); },
         data + "GetEmployeesByCardType",
         "GetEmployeesByCardType@svc(cardType@svc=\"ct-1\", moficationDateTime@svc=nil)"},
        {"nillable date-time with a value", AnswerIn("GetEmployeesByCardType", kEmpNs, ""),
         [](ServerSession& s) {
             // Only the request is checked here: the +05:00 offset goes unchanged, and the empty
             // answer's result is not inspected.
             s.GetEmployeesByCardType("ct-1", Time("2026-06-30T23:59:59.000+05:00"));
         },
         data + "GetEmployeesByCardType",
         "GetEmployeesByCardType@svc(cardType@svc=\"ct-1\", moficationDateTime@svc=\"2026-06-30T23:59:59.000+05:00\")"},
    };
    SoapStub stub(cert_, Scenario({}));
    RunCalls(stub, Login(stub), cases);
}

// Configuration interface cases, all sharing the cfg action prefix and the kNs body namespace.
TEST_F(ServerSessionTest, ObjectsArraysAndEnumerationsOfTheConfigurationService) {
    const std::string cfg = kNs + "/IDAdevovoConfigurationService/";
    std::vector<CallCase> cases = {
        {"nillable guids empty and with a value",
         AnswerIn("MoveFolder", kFolderNs, "<a:ID>f-1</a:ID><a:ParentID>p-1</a:ParentID><a:Level>2</a:Level>"),
         [](ServerSession& s) {
             // Both guids passed empty go as empty elements. Level and ParentID are read from
             // kFolderNs members of the result.
             const FolderInfo2* f = s.MoveFolder(OwnerType::AccessLevel, "f-1", "p-1", "", "");
             ASSERT_NE(f, nullptr);
             EXPECT_EQ(f->Level(), 2);
             EXPECT_EQ(f->ParentID(), "p-1");
         },
         cfg + "MoveFolder",
         "MoveFolder@svc(owner@svc=\"AccessLevel\", folderId@svc=\"f-1\", parentId@svc=\"p-1\", "
         "beforeFolderId@svc=\"\", afterFolderId@svc=\"\")"},
        {"renamed member, member written without value", Answer("AddTag", "t-1"),
         [](ServerSession& s) {
             ResultScope request(s);
             TagSaveData2* tag = request.New<TagSaveData2>();
             // Sets the member that the body shows as Name in the tag namespace.
             tag->SetName_("Вход");
             // TXSString() writes Description as nil. It comes first in the body even though it
             // was set second.
             tag->SetDescription(TXSString());
             EXPECT_EQ(s.AddTag(tag), "t-1");
         },
         cfg + "AddTag", "AddTag@svc(data@svc(Description@tag=nil, Name@tag=\"Вход\"))"},
        {"nillable Double sent with its value, text type", Empty("SetAdditionalDoubleValue"),
         [](ServerSession& s) { s.SetAdditionalDoubleValue("o-1", "f-1", 0.001, true, "Employee"); },
         cfg + "SetAdditionalDoubleValue",
         "SetAdditionalDoubleValue@svc(ownerId@svc=\"o-1\", fieldId@svc=\"f-1\", value@svc=\"0.001\", "
         "partOfCreateOperation@svc=\"true\", savedFieldContext@svc=\"Employee\")"},
        {"nillable date-time without value", Empty("SetAdditionalDateTimeValue"),
         [](ServerSession& s) { s.SetAdditionalDateTimeValue("o-1", "f-1", std::nullopt, false, ""); },
         cfg + "SetAdditionalDateTimeValue",
         "SetAdditionalDateTimeValue@svc(ownerId@svc=\"o-1\", fieldId@svc=\"f-1\", value@svc=nil, "
         "partOfCreateOperation@svc=\"false\", savedFieldContext@svc=\"\")"},
        {"array of int", Empty("AddEmployeesToReportParametersByTabNumbers"),
         [](ServerSession& s) {
             // 2147483647 is the int32 maximum, and -2 checks the sign; each goes as an int item
             // in the arrays namespace.
             const int32_t numbers[] = {1, -2, 2147483647};
             s.AddEmployeesToReportParametersByTabNumbers("r-1", "g-1", numbers);
         },
         cfg + "AddEmployeesToReportParametersByTabNumbers",
         "AddEmployeesToReportParametersByTabNumbers@svc(reportId@svc=\"r-1\", emplGroupId@svc=\"g-1\", "
         "employeeTabNumersIds@svc(int@arrays=\"1\", int@arrays=\"-2\", int@arrays=\"2147483647\"))"},
        {"array of string", Empty("SetPositionCodesToAlcoGroup"),
         [](ServerSession& s) {
             // The & is escaped on the wire. Describe works on the parsed request, so it appears
             // raw in the expected body.
             const std::string_view codes[] = {"A1", "Б&2"};
             s.SetPositionCodesToAlcoGroup("a-1", codes);
         },
         cfg + "SetPositionCodesToAlcoGroup",
         "SetPositionCodesToAlcoGroup@svc(alcoGroupId@svc=\"a-1\", codes@svc(string@arrays=\"A1\", "
         "string@arrays=\"Б&2\"))"},
        {"enumeration, date-time, nil text and nillable guids; Int64 result", Answer("AddLogMessageForAccessPoint",
                                                                                    "9007199254740993"),
         [](ServerSession& s) {
             // 9007199254740993 is 2^53 + 1, the positive counterpart of GenerateKey's check. A
             // date-time without offset is sent without any zone suffix, TXSString() sends message
             // as nil, and the empty operatorID goes as empty text.
             EXPECT_EQ(s.AddLogMessageForAccessPoint("ap-1", -1, LogMsgSubType::DeviceStateChanged,
                                                     Time("2026-12-15T12:00:00.000"), TXSString(), "подробно", "",
                                                     "v-1"),
                       9007199254740993LL);
         },
         cfg + "AddLogMessageForAccessPoint",
         "AddLogMessageForAccessPoint@svc(accessPointID@svc=\"ap-1\", keyNumber@svc=\"-1\", "
         "subType@svc=\"DeviceStateChanged\", dateTime@svc=\"2026-12-15T12:00:00.000\", message@svc=nil, "
         "details@svc=\"подробно\", operatorID@svc=\"\", vehicleID@svc=\"v-1\")"},
        {"array of objects with a nil item", Empty("AddEmployeeGroupsToAlcoGroup"),
         [](ServerSession& s) {
             ResultScope request(s);
             EmployeeGroupForAlcoGroup2* a = request.New<EmployeeGroupForAlcoGroup2>();
             a->SetGroupID("g-1");
             a->SetIncludeChilds(true);
             // b never sets IncludeChilds, and the body leaves that member out entirely rather
             // than writing it as nil.
             EmployeeGroupForAlcoGroup2* b = request.New<EmployeeGroupForAlcoGroup2>();
             b->SetGroupID("g-2");
             // An array of pointers to const; the null in the middle stays in place as a nil item.
             const EmployeeGroupForAlcoGroup2* groups[] = {a, nullptr, b};
             s.AddEmployeeGroupsToAlcoGroup("a-1", groups);
         },
         cfg + "AddEmployeeGroupsToAlcoGroup",
         "AddEmployeeGroupsToAlcoGroup@svc(alcoGroupId@svc=\"a-1\", groups@svc(EmployeeGroupForAlcoGroup@alco("
         "GroupID@alco=\"g-1\", IncludeChilds@alco=\"true\"), EmployeeGroupForAlcoGroup@alco=nil, "
         "EmployeeGroupForAlcoGroup@alco(GroupID@alco=\"g-2\")))"},
        {"one array of const objects feeds a member and a call", Answer("AddDriverProps", "d-9"),
         [](ServerSession& s) {
             ResultScope request(s);
             // Members of LPropertyValue2 go in the services namespace, as the expected body
             // shows.
             LPropertyValue2* ip = request.New<LPropertyValue2>();
             ip->SetName_("IpAddress");
             ip->SetValue("10.0.0.7");
             const LPropertyValue2* props[] = {ip, nullptr};
             LResourcePropertyValues2* resource = request.New<LResourcePropertyValues2>();
             // The same props array feeds this member and the call below.
             resource->SetProperties(props);
             // TXSString() sends parentPropertyName as nil, and the null array item goes as a nil
             // LPropertyValue.
             EXPECT_EQ(s.AddDriverProps("p-1", TXSString(), "Driver.Acs", props), "d-9");
             ASSERT_EQ(resource->Properties().size(), 2u);
             // resource keeps the very pointers it was given, and the call leaves them unchanged.
             EXPECT_EQ(resource->Properties()[0], ip);
             EXPECT_EQ(resource->Properties()[1], nullptr);
         },
         cfg + "AddDriverProps",
         "AddDriverProps@svc(parentId@svc=\"p-1\", parentPropertyName@svc=nil, driverType@svc=\"Driver.Acs\", "
         "properties@svc(LPropertyValue@services(Name@services=\"IpAddress\", Value@services=\"10.0.0.7\"), "
         "LPropertyValue@services=nil))"},
        {"array of arrays out",
         Answer("GetSecureOSCameras",
                "<b:ArrayOfKeyValueOfstringstring><b:KeyValueOfstringstring><b:Key>ip</b:Key><b:Value>10.0.0.5"
                "</b:Value></b:KeyValueOfstringstring></b:ArrayOfKeyValueOfstringstring>"
                "<b:ArrayOfKeyValueOfstringstring/>"),
         [](ServerSession& s) {
             // Each ArrayOfKeyValueOfstringstring becomes an inner TArray of object pointers, and
             // the empty one becomes an empty inner array.
             TArray<TArray<KeyValueOfstringstring>> cams = s.GetSecureOSCameras("i-1");
             ASSERT_EQ(cams.size(), 2u);
             // ASSERT leaves the lambda before indexing an inner array of the wrong size.
             ASSERT_EQ(cams[0].size(), 1u);
             EXPECT_EQ(cams[0][0]->Key(), "ip");
             EXPECT_EQ(cams[0][0]->Value(), "10.0.0.5");
             EXPECT_TRUE(cams[1].empty());
         },
         cfg + "GetSecureOSCameras", "GetSecureOSCameras@svc(iidkId@svc=\"i-1\")"},
    };
    SoapStub stub(cert_, Scenario({}));
    RunCalls(stub, Login(stub), cases);
}

TEST_F(ServerSessionTest, ObjectsArraysAndEnumerationsOfTheOperatorContract) {
    // op is the action prefix; tempuri is passed to AnswerIn as the response namespace, because
    // the operator contract answers in it.
    const std::string op = "http://tempuri.org/IOperatorContract/", tempuri = "http://tempuri.org/";
    std::vector<CallCase> cases = {
        {"text, guids, date-times and a nillable enumeration sent with its value",
         AnswerIn("GetDataForPeriodByDepartments", kModelsNs,
                  "<a:DataForPeriodModel><a:ActualPercentValue>12.5</a:ActualPercentValue><a:DeparmentGuid>d-1"
                  "</a:DeparmentGuid><a:VType>LongLunchBrake</a:VType></a:DataForPeriodModel>",
                  tempuri),
         [](ServerSession& s) {
             const std::string_view deps[] = {"d-1", "d-2"};
             // The guid array items go in the arrays namespace while the other parameters stay in
             // tempuri. ViolationType::Late goes as its name even though the parameter is
             // nillable.
             TArray<DataForPeriodModel2> rows =
                 s.GetDataForPeriodByDepartments("ivanov", deps, Time("2026-12-01T00:00:00.000Z"),
                                                 Time("2026-12-31T00:00:00.000Z"), ViolationType::Late);
             ASSERT_EQ(rows.size(), 1u);
             // 12.5 is exactly representable in binary, so an exact comparison is sound.
             EXPECT_EQ(rows[0]->ActualPercentValue(), 12.5);
             EXPECT_EQ(rows[0]->DeparmentGuid(), "d-1");
             // The enumeration member is read from its name, LongLunchBrake.
             EXPECT_EQ(rows[0]->VType(), ViolationType::LongLunchBrake);
         },
         op + "GetDataForPeriodByDepartments",
         "GetDataForPeriodByDepartments@tempuri(login@tempuri=\"ivanov\", departmentsIds@tempuri(guid@arrays=\"d-1\", "
         "guid@arrays=\"d-2\"), startedOn@tempuri=\"2026-12-01T00:00:00.000Z\", "
         "endedOn@tempuri=\"2026-12-31T00:00:00.000Z\", type@tempuri=\"Late\")"},
        {"nillable guid sent empty", AnswerIn("GetDepartmentTree", kModelsNs, "", tempuri),
         [](ServerSession& s) { EXPECT_TRUE(s.GetDepartmentTree("", true).empty()); }, op + "GetDepartmentTree",
         "GetDepartmentTree@tempuri(departmentId@tempuri=\"\", isChild@tempuri=\"true\")"},
    };
    SoapStub stub(cert_, Scenario({}));
    RunCalls(stub, Login(stub), cases);
}

TEST_F(ServerSessionTest, ResultsNeedAScopeAndLiveUntilItEnds) {
    // Two named rules: each request is answered by the rule matching its action, so
    // GetAcsEmployeesGuidsByGroups and Connect get different answers.
    SoapStub stub(cert_, Scenario({Rule("GetAcsEmployeesGuidsByGroups",
                                        Answer("GetAcsEmployeesGuidsByGroups", "<b:guid>e-1</b:guid>")),
                                   Rule("Connect", Answer("Connect", "c-1"))}));
    ServerSession session(Login(stub));
    const std::string_view groups[] = {"g-1"};
    // This call returns string_views into session storage, so without an open ResultScope it must
    // throw.
    try {
        session.GetAcsEmployeesGuidsByGroups(groups, false);
        ADD_FAILURE() << "no error";
    } catch (const SoapError& e) {
        // The error is a Usage SoapError whose text names ResultScope.
        EXPECT_EQ(e.kind(), SoapErrorKind::Usage);
        EXPECT_NE(std::string(e.what()).find("ResultScope"), std::string::npos) << e.what();
    }
    // No request was recorded, so the check runs before anything is sent.
    EXPECT_TRUE(stub.Requests().empty()) << "refused before anything was sent";
    // Connect's guid comes back as an owned string, so it needs no scope.
    EXPECT_EQ(session.Connect(), "c-1") << "a copied result needs no scope";

    // The outer scope stays open until the end of the test.
    ResultScope outer(session);
    TArray<std::string_view> kept = session.GetAcsEmployeesGuidsByGroups(groups, false);
    // Snapshot of what the outer scope holds after its own call.
    std::size_t outerBytes = outer.bytesHeld();
    {
        ResultScope inner(session);
        TArray<std::string_view> passing = session.GetAcsEmployeesGuidsByGroups(groups, false);
        EXPECT_EQ(passing[0], "e-1");
        // The inner call's storage goes to the innermost open scope, leaving the outer scope's
        // size unchanged.
        EXPECT_EQ(outer.bytesHeld(), outerBytes) << "the inner scope holds the inner call's result";
        EXPECT_GT(inner.bytesHeld(), 0u);
    }
    ASSERT_EQ(kept.size(), 1u);
    // The views made under the outer scope stay valid after the inner scope is released.
    EXPECT_EQ(kept[0], "e-1") << "the outer scope's result outlives the inner scope";
}

TEST_F(ServerSessionTest, LongSessionHoldsNoMoreThanItsOpenScopes) {
    std::string guids;
    // Builds 50 guid items, e-0 to e-49, so each answer is large enough for growth to show.
    for (int i = 0; i < 50; ++i) guids += "<b:guid>e-" + std::to_string(i) + "</b:guid>";
    SoapStub stub(cert_, Scenario({Rule("GetAcsEmployeesGuidsByGroups", Answer("GetAcsEmployeesGuidsByGroups", guids)),
                                   Rule("IsSessionExists", Answer("IsSessionExists", "true"))}));
    ServerSession session(Login(stub));
    const std::string_view groups[] = {"g-1", "g-2"};
    std::size_t heldAfterFirst = 0;
    // Each round opens and closes a scope around the array call, then makes a Boolean call that
    // needs no scope.
    for (int round = 0; round < 30; ++round) {
        {
            ResultScope scope(session);
            EXPECT_EQ(session.GetAcsEmployeesGuidsByGroups(groups, true).size(), 50u);
        }
        EXPECT_TRUE(session.IsSessionExists("c-1"));
        // Measured after round 0's scope has closed. At round 29 the session must hold the same
        // amount, so storage from closed scopes does not pile up.
        if (round == 0) heldAfterFirst = session.bytesHeld();
        if (round == 29) {
            EXPECT_EQ(session.bytesHeld(), heldAfterFirst) << "the session does not grow call by call";
        }
    }
    // Two calls in each of 30 rounds give 60 recorded requests.
    EXPECT_EQ(stub.Requests().size(), 60u);
}

// One failing call for the errors test. The expected error is matched by kind and by a substring
// of what().
struct ErrorCase {
    const char* what;
    json rule;
    std::function<void(ServerSession&)> call;
    // Fault is expected when the server's SOAP fault surfaces as ERemotableException; the other
    // kinds come through SoapError.
    SoapErrorKind kind;
    // Matched as a substring, so surrounding context in the message does not matter.
    std::string text;
    bool sent = true; // false: refused before anything reaches the server
    std::string password = kPassword; // the login's password, which no error text may hold
};

TEST_F(ServerSessionTest, ErrorsByKindWithoutThePassword) {
    // Namespace of the SocketException detail element used by the typed-fault case.
    const std::string sock = "http://schemas.datacontract.org/2004/07/System.Net.Sockets";
    const std::vector<ErrorCase> cases = {
        {"typed fault from its detail",
         Rule("*", Fault("Сервер недоступен", "<SocketException xmlns=\"" + sock +
                                                   "\" FactoryType=\"f\"/>"), 500),
         [](ServerSession& s) { s.Ping(); }, SoapErrorKind::Fault, "Сервер недоступен"},
        {"fault that echoes the request", Rule("*", Fault("bad request: &lt;Password&gt;Pa$$w0rd&lt;&amp;&gt;&lt;/Password&gt;"), 500),
         [](ServerSession& s) { s.Connect(); }, SoapErrorKind::Fault, "bad request: <Password>***</Password>"},
        {"Int64 that is no number", Rule("*", Answer("GenerateKey", "12x")),
         [](ServerSession& s) { s.GenerateKey(); }, SoapErrorKind::Conversion, "Invalid property element: 12x"},
        {"guid result missing", Rule("*", Empty("Connect")), [](ServerSession& s) { s.Connect(); },
         SoapErrorKind::MissingResult, "No element matching the return of Connect"},
        {"HTML page", {{"action", "*"}, {"status", 404}, {"content_type", "text/html"},
                       {"body", "<html><title>Not Found</title></html>"}},
         [](ServerSession& s) { s.IsAdmin(); }, SoapErrorKind::Http, "HTTP 404"},
        {"no XML", Rule("*", "<s:Envelope"), [](ServerSession& s) { s.IsAdmin(); }, SoapErrorKind::Protocol,
         "no well-formed XML"},
        {"empty Body on HTTP 503", Rule("*", Envelope(""), 503), [](ServerSession& s) { s.GenerateKey(); },
         SoapErrorKind::Http, "HTTP 503"},
        {"result on HTTP 404", Rule("*", Answer("GetAllNets", Net("n-1")), 404),
         [](ServerSession& s) {
             // GetAllNets returns object results, so it runs in a scope. The 404 status must win
             // over the well-formed result body.
             ResultScope scope(s);
             s.GetAllNets();
         },
         SoapErrorKind::Http, "HTTP 404"},
        {"HTML page that repeats a password with a tag in it",
         {{"action", "*"}, {"status", 400}, {"content_type", "text/html"},
          {"body", "<html><body><p>login operator / password Zq7<b>Wx9! refused</p></body></html>"}},
         [](ServerSession& s) { s.IsAdmin(); }, SoapErrorKind::Http,
         "HTTP 400 (text/html) without a SOAP envelope: login operator / password *** refused", true, "Zq7<b>Wx9!"},
        {"HTML page that repeats a password with a percent escape, HTML-escaped",
         {{"action", "*"}, {"status", 400}, {"content_type", "text/html"},
          {"body", "<html><body><p>login admin / P&amp;ss%20word refused</p></body></html>"}},
         [](ServerSession& s) { s.IsAdmin(); }, SoapErrorKind::Http,
         "HTTP 400 (text/html) without a SOAP envelope: login admin / *** refused", true, "P&ss%20word"},
        {"untyped call: a text where a class is expected", Rule("*", Answer("GetDriversByType", "")),
         [](ServerSession& s) {
             // HTTPRIO exposes an untyped Invoke taking Slot arguments. TextArg places its text in
             // the session's arena.
             Arena& a = s.HTTPRIO().arena();
             // One text argument lands on parameter property, which expects an object, so the call
             // is refused with Usage before sending.
             const Slot args[] = {TextArg(a, "srv-1"), NoObjectArg(), TextArg(a, "IpAddress")};
             s.HTTPRIO().Invoke("IDAdevovoService", "GetDriversByType", args);
         },
         SoapErrorKind::Usage, "GetDriversByType, parameter property: LProperty2 (an object) takes no text", false},
        {"untyped call: a number where an array is expected", Rule("*", Answer("GetAcsEmployeesGuidsByGroups", "")),
         [](ServerSession& s) {
             // An Integer where groupIds expects an array is refused with Usage before sending.
             const Slot args[] = {IntegerArg(2), BooleanArg(true)};
             s.HTTPRIO().Invoke("IDAdevovoService", "GetAcsEmployeesGuidsByGroups", args);
         },
         SoapErrorKind::Usage, "GetAcsEmployeesGuidsByGroups, parameter groupIds: ArrayOfguid (an array) takes no number",
         false},
        {"date-time argument beyond the year 9999", Rule("*", Answer("GetIncidentArchiveReport", "UEs=")),
         [](ServerSession& s) { s.GetIncidentArchiveReport(YearAfter9999(), Time("2026-12-31T00:00:00Z")); },
         SoapErrorKind::Conversion, "GetIncidentArchiveReport, parameter begin: no dateTime can carry the year 10000",
         false},
        {"date-time argument of a negative year", Rule("*", Answer("GetIncidentArchiveReport", "UEs=")),
         [](ServerSession& s) { s.GetIncidentArchiveReport(Time("2026-12-01T00:00:00Z"), YearMinus3()); },
         SoapErrorKind::Conversion, "parameter end: no dateTime can carry the year -3", false},
        {"date-time argument with an offset of 6000 minutes", Rule("*", AnswerIn("GetEmployeesByCardType", kEmpNs, "")),
         [](ServerSession& s) {
             // The result is an object array, so a scope is open; the offset check still fails
             // before any request goes out.
             ResultScope scope(s);
             s.GetEmployeesByCardType("ct-1", OffsetOf6000());
         },
         SoapErrorKind::Conversion,
         "parameter moficationDateTime: no dateTime can carry an offset of 6000 minutes", false},
        {"array argument with a date-time item beyond the year 9999", Rule("*", Empty("DeleteEmployeeTimetable")),
         [](ServerSession& s) {
             // The second item is the last millisecond of year 9999 plus 1 ms, the first instant
             // of year 10000. The message counts items from 1, hence item 2.
             const DateTimeValue days[] = {Time("2026-12-31T00:00:00"), YearAfter9999()};
             s.DeleteEmployeeTimetable("e-1", days, false);
         },
         SoapErrorKind::Conversion, "item 2 of ArrayOfdateTime: no dateTime can carry the year 10000", false},
        {"date-time member of a request object beyond the year 9999",
         Rule("*", Answer("SetDevicesAddressBySidViaCanConverter", "")),
         [](ServerSession& s) {
             ResultScope request(s);
             LResourcePropertyValue2* stamp = request.New<LResourcePropertyValue2>();
             stamp->SetPropertyName("IpAddress");
             // The faulty date-time sits three levels down: array item, then DriverFullInfo, then
             // a Properties object. The conversion check must reach it before sending.
             stamp->SetLastUpdated(YearAfter9999());
             LDriverFullInfo2* driver = request.New<LDriverFullInfo2>();
             // Sets an object-array member by its name with a one-item list.
             driver->SetObjects("Properties", {stamp});
             CanDeviceNetConfig2* device = request.New<CanDeviceNetConfig2>();
             device->SetDriverFullInfo(driver);
             const CanDeviceNetConfig2* devices[] = {device};
             s.SetDevicesAddressBySidViaCanConverter("srv-1", devices);
         },
         SoapErrorKind::Conversion, "no dateTime can carry the year 10000", false},
    };
    SoapStub stub(cert_, Scenario({}));
    // One session per password: the cases of one password share it, so that
    // each error leaves it fit for the next call.
    std::map<std::string, std::unique_ptr<ServerSession>> sessions;
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Sessions are keyed by password. Cases with the default password share one session, so
        // each error must leave it fit for the next case.
        auto& one = sessions[c.password];
        // Logging in with the case's own password lets the checks below look for exactly that
        // password in the error text.
        if (!one) one = std::make_unique<ServerSession>(ServerStubTest::Login(stub, "operator", c.password));
        ServerSession& session = *one;
        // Installs only this case's rule, replacing the previous one.
        stub.SetScenario(Scenario({c.rule}));
        const std::size_t before = stub.Requests().size();
        try {
            c.call(session);
            // Reached only if the call returned normally, which counts as a failure.
            ADD_FAILURE() << "no error";
        } catch (const ERemotableException& e) {
            // Only cases expecting Fault may arrive as ERemotableException.
            EXPECT_EQ(c.kind, SoapErrorKind::Fault);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // The echoed password, even XML-escaped inside the fault text, must be masked, as the
            // expected *** shows.
            EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos);
            // Only the first case checks the typed detail: As yields a SocketException whose
            // FactoryType attribute reads back as f.
            if (std::string(c.what) == "typed fault from its detail") {
                const auto* detail = As<SocketException>(e.Detail());
                ASSERT_NE(detail, nullptr);
                EXPECT_EQ(detail->FactoryType(), "f");
            }
        } catch (const SoapError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // The password must not appear in what(). The HTML cases show it is masked even when
            // its own characters look like a tag or the page HTML-escapes it.
            EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos);
        }
        if (!c.sent) {
            // Cases marked sent=false must leave the request count unchanged.
            EXPECT_EQ(stub.Requests().size(), before) << "nothing may be sent";
        }
    }
}

} // namespace

} // namespace server_session_test
