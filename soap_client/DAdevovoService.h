#pragma once
// Typed client of the access-control server's SOAP contract.
//
// The contract (interfaces, operations, classes, arrays, enumerations) is held
// as rows and registered once by RegisterServiceContract(); one generic writer
// and reader serve every operation. The data-contract types are generated from
// contract/types.txt by contract/gen_types.py; the operation rows and the
// typed calls of ServerSession (ServerSession.h) from contract/operations.txt
// by contract/gen_operations.py.
//
// What the tools call (see ServerFetch below, a thin user of ServerSession):
//
//   kv::soapclient::ServerLogin login{server, user, password,
//                                     kv::https::DefaultPinStorePath("KorvestaT64BioConfig")};
//   kv::soapclient::ServerFetch fetch(login);          // one fetch: proxy, header, all received data
//   TXSString version = fetch.GetVariable("Version") ? ...->Value() : {};
//   kv::soapclient::DeviceServerDrivers d = fetch.ReadDeviceServerDrivers();
//   for (const LDriverFullInfo2* drv : d.Drivers) { ... drv->DriverType() ... drv->Properties() ... }
//   // everything received is released when `fetch` goes
//
// Errors: every call throws kv::soap::SoapError (kind(): transport, certificate,
// time-out, HTTP, protocol, conversion, missing result) or its subclass
// kv::soap::ERemotableException for a SOAP fault (what() is the faultstring,
// Detail() the contract fault object when the detail names one). Texts never
// contain the password.
#include "HttpRio.h"
#include "Remotable.h"
#include "SoapErrors.h"
#include "ServerSession.h"
#include "ServiceContract.h"
#include "SoapSecurity.h"

#include "ContractClasses.h"
#include "ContractTable.h"
#include "HttpsClient.h"

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kv::soapclient {

using kv::soap::TArray;
using kv::soap::TXSString;

// The server maker's namespace of the service contract (no trailing slash).
inline constexpr std::string_view ServiceNamespace = "http://korvesta.example/access";
inline constexpr std::string_view kSerializationNs = "http://schemas.microsoft.com/2003/10/Serialization/";
inline constexpr std::string_view kSerializationArraysNs = "http://schemas.microsoft.com/2003/10/Serialization/Arrays";
inline constexpr std::string_view kWcfDefaultNs = "http://tempuri.org/";
inline constexpr std::string_view kServicePath = "/DAdevovoServer/DAdevovoService.svc";

// ------------------------------------------------------------ registration

// The registry (RegisterServiceContract(), ServiceContract()) and the binding
// (ServiceAddress(), CreateNetworkServiceProxy()) are declared in
// ServiceContract.h.

// Totals of the complete contract, for holding the tables against.
struct ContractTotals {
    int interfaces = 5;
    int operations = 602;
    int operationsIDAdevovoService = 232, operationsILMonitoringService = 1, operationsILSubnetworkSubscribeService = 1,
        operationsIDAdevovoConfigurationService = 354, operationsIOperatorContract = 14;
    int typeClasses = 363, elementClasses = 345, faultClasses = 17, singleClasses = 4, generalExceptions = 1;
    int classRegistrations = 730;
    int arrays = 191, enumerations = 90, stringTypes = 8, durations = 1;
    int typeRegistrations = 290;
    int renames = 232;
    int members = 1500;
};

std::span<const kv::soap::OperationRow> ServiceOperationRows();
std::span<const kv::soap::TypeRow> DataContractTypeRows();

// ------------------------------------------------------------ data classes

// The typed classes, enum classes and array views of the whole data contract
// are generated from contract/types.txt (ContractClasses.h in the build tree):
// for a member M of class C, C::kM is its slot, M() reads it, SetM() writes it
// and marks it specified, and M_Specified() is the stored test of an optional
// member.
std::span<const kv::soap::ClassBinding> DataContractClassBindings();
std::span<const kv::soap::EnumBinding> DataContractEnumBindings();

// ------------------------------------------------------------ one server fetch

struct DeviceServerDrivers {
    std::string NetId;             // Id of the first net
    std::string ServerId;          // Id of the first device server, empty when there is none
    bool DeviceServerFound = false;
    TArray<LDriverFullInfo2> Drivers; // lives as long as the fetch
};

// First server of type DeviceServer (an absent ServerType counts as one), in
// the order received; nullopt when none is.
std::optional<std::string_view> ChooseDeviceServer(TArray<LServerInfo2> servers);

// One server fetch: a server session (proxy, WS-Security header renewed
// before every call, certificate check) and everything received, which lives
// as long as the fetch. Not copyable; destroying it releases all.
class ServerFetch {
public:
    explicit ServerFetch(const ServerLogin& login);
    ServerFetch(const ServerFetch&) = delete;
    ServerFetch& operator=(const ServerFetch&) = delete;

    const VariableInfo2* GetVariable(TXSString name_) { return session_.GetVariable(name_); }
    TArray<LNetInfo2> GetAllNets() { return session_.GetAllNets(); }
    TArray<LServerInfo2> GetNetServers(std::string_view id) { return session_.GetNetServers(id); }
    TArray<LDriverFullInfo2> GetServerDriversFullInfo(std::string_view serverID, TXSString workplaceModuleId = {}) {
        return session_.GetServerDriversFullInfo(serverID, workplaceModuleId);
    }
    // GetAllNets, GetNetServers of the first net, choice of the device server,
    // GetServerDriversFullInfo with its Id (empty when none) and no workplace
    // module. An empty net list fails (SoapError) before GetNetServers.
    DeviceServerDrivers ReadDeviceServerDrivers();

    // Certificate decision of the last connection, for the caller's log.
    kv::https::PeerTrust PeerTrust() const { return session_.PeerTrust(); }
    const std::string& Peer() const { return session_.Peer(); }
    const std::string& PeerKeySha256() const { return session_.PeerKeySha256(); }

    kv::soap::THTTPRIO& HTTPRIO() { return session_.HTTPRIO(); }
    const Security& Header() const { return session_.Header(); }
    // Clock of the header times (tests); defaults to the system clock.
    void SetClock(std::function<int64_t()> nowUtcMs) { session_.SetClock(std::move(nowUtcMs)); }
    ServerSession& Session() { return session_; }

private:
    ServerSession session_;
    ResultScope results_;
};

} // namespace kv::soapclient
