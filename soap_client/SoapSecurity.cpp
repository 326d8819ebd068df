/*
 * Describes the WS-Security header classes as type rows and makes and renews header objects. The
 * rows are loaded into a registry that is also used by the service contract. NewSecurityHeader
 * builds the Security, Timestamp and UsernameToken objects in one arena and links them.
 * RenewSecurityTimes later rewrites only the timestamp.
 */
#include "SoapSecurity.h"

#include "ContractTable.h"
#include "ServiceContract.h"

namespace kv::soapclient {

using namespace kv::soap;

namespace {

// Each NamespaceRow sets the namespace for the rows after it. The member rows follow the order of
// the index constants in SoapSecurity.h: Timestamp before UsernameToken, and Username before
// Password.
constexpr TypeRow kHeaderRows[] = {
    NamespaceRow("wsse"),
    HeaderClassRow("Security", "TSOAPHeader"),
    MemberRow("Timestamp", "Timestamp", kReference),
    MemberRow("UsernameToken", "UsernameToken", kReference),
    NamespaceRow("wsu"),
    HeaderClassRow("Timestamp", "TRemotable"),
    MemberRow("Created", "Created", kOptional),
    MemberRow("Expires", "Expires", kOptional),
    HeaderClassRow("Created", "TXSDateTime"),
    HeaderClassRow("Expires", "TXSDateTime"),
    NamespaceRow("wsse"),
    HeaderClassRow("UsernameToken", "TRemotable"),
    MemberRow("Username", "string", 0),
    MemberRow("Password", "string", 0),
    NamespaceRow("wsu"),
    EnumRow("tTimestampFault"),
    ValueRow("wsu_MessageExpired", "wsu:MessageExpired"),
    StringTypeRow("Id"),
    NamespaceRow("wsse"),
    HeaderClassRow("AttributedString", "TRemotable"),
    MemberRow("Text", "string", kText),
    MemberRow("Id", "Id", kOptional | kAttribute),
};

} // namespace

void LoadSecurityHeaderRows(TypeRegistry& types, std::vector<RegistryProblem>& problems) {
    // Only the problems are passed on; the local counts are dropped when the function returns.
    LoadReport report; // counted apart from the contract's own types
    LoadTypeRows(types, kHeaderRows, ContractNamespaceTokens(), report);
    problems.insert(problems.end(), report.problems.begin(), report.problems.end());
}

// Registration goes through the contract, which builds the whole registry at once.
void RegisterSecurityHeaderTypes() { RegisterServiceContract(); }

Security* NewSecurityHeader(Arena& arena, std::string_view login, std::string_view password, int64_t nowUtcMs) {
    // The header's classes come from the contract's registry. All three objects share `arena`, so
    // the header lasts as long as that arena.
    const TypeRegistry& types = ServiceContract().types;
    TRemotable* security = arena.NewObject(types.Get("Security"));
    TRemotable* stamp = arena.NewObject(types.Get("Timestamp"));
    TRemotable* token = arena.NewObject(types.Get("UsernameToken"));
    token->SetText("Username", login);
    token->SetText("Password", password);
    security->SetObject("Timestamp", stamp);
    security->SetObject("UsernameToken", token);
    auto* header = static_cast<Security*>(security);
    RenewSecurityTimes(*header, nowUtcMs);
    return header;
}

void RenewSecurityTimes(Security& header, int64_t nowUtcMs) {
    TRemotable* stamp = header.SlotAt(Security::kTimestamp).u.obj;
    // A header without a timestamp is left as it is.
    if (!stamp) return;
    stamp->SetDateTime("Created", LocalDateTime(nowUtcMs));
    // With nowUtcMs = 0, Expires comes 3,900,000 ms after Created, and both are given as local
    // time.
    stamp->SetDateTime("Expires", LocalDateTime(nowUtcMs + kHeaderLifetimeMs));
}

} // namespace kv::soapclient
