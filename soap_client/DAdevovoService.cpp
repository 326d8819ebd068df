/*
 * Builds the service contract registry once per process from the operation rows, the type rows and
 * the security header rows. Problems found while loading, resolving and checking are collected in
 * the registry's report. ServiceContract is the entry point and builds the registry on first use.
 * ReadDeviceServerDrivers then calls GetAllNets, GetNetServers and GetServerDriversFullInfo in
 * that order to reach the device server's drivers.
 */
#include "DAdevovoService.h"

#include <chrono>
#include <cstring>
#include <mutex>

namespace kv::soapclient {

using namespace kv::soap;

namespace {

// Slots of the hand-written header classes, held against the registry when it is built.
constexpr ClassBinding kHeaderBindings[] = {
    {"Security", 2, Security::kUsernameToken, "UsernameToken"},
    {"Timestamp", 2, Timestamp::kExpires, "Expires"},
    {"UsernameToken", 2, UsernameToken::kPassword, "Password"},
    {"AttributedString", 2, AttributedString::kId, "Id"},
};

std::unique_ptr<ServiceContractRegistry> Build() {
    auto reg = std::make_unique<ServiceContractRegistry>();
    const NamespaceTokens& tokens = ContractNamespaceTokens();
    // Interfaces and operations first, the data-contract types as the last step.
    LoadOperationRows(reg->operations, ServiceOperationRows(), tokens, reg->report);
    LoadTypeRows(reg->types, DataContractTypeRows(), tokens, reg->report);
    LoadSecurityHeaderRows(reg->types, reg->report.problems);
    // Types are resolved before operations, because operations resolve against the type registry.
    for (auto& p : reg->types.Resolve()) reg->report.problems.push_back(p);
    for (auto& p : reg->operations.Resolve(reg->types)) reg->report.problems.push_back(p);
    // Holds the data-contract class and enum bindings, and then the header classes above, against
    // what the rows registered; any mismatch is added to the problems.
    CheckBindings(reg->types, DataContractClassBindings(), DataContractEnumBindings(), reg->report.problems);
    CheckBindings(reg->types, kHeaderBindings, {}, reg->report.problems);
    return reg;
}

ServiceContractRegistry* g_registry = nullptr;
std::once_flag g_once;

} // namespace

const NamespaceTokens& ContractNamespaceTokens() {
    // Maps the names used in the rows, such as service or tempuri, to namespace URIs; built on the
    // first call and kept for the rest of the process.
    static const NamespaceTokens tokens = {
        {"service", std::string(ServiceNamespace)},
        {"ser", std::string(kSerializationNs)},
        {"arrays", std::string(kSerializationArraysNs)},
        {"tempuri", std::string(kWcfDefaultNs)},
        {"xsd", std::string(kv::soap::kXsdNs)},
        {"wsse", std::string(kSecextNs)},
        {"wsu", std::string(kUtilityNs)},
    };
    return tokens;
}

void RegisterServiceContract() {
    std::call_once(g_once, [] { g_registry = Build().release(); }); // lives until the process ends
}

const ServiceContractRegistry& ServiceContract() {
    // The first caller builds the registry, concurrent first callers wait inside call_once, and
    // later calls only return it.
    RegisterServiceContract();
    return *g_registry;
}

std::string ServiceAddress(std::string_view serverAddress) {
    return "https://" + std::string(serverAddress) + std::string(kServicePath);
}

// ------------------------------------------------------------ proxy

void CreateNetworkServiceProxy(bool UseWSDL, const std::string& Addr, THTTPRIO& HTTPRIO) {
    if (UseWSDL) throw SoapError(SoapErrorKind::Usage, "the service is bound by its address, not by WSDL");
    // An empty address falls back to the service on the local host.
    HTTPRIO.URL = Addr.empty() ? ServiceAddress("127.0.0.1") : Addr;
}

// ------------------------------------------------------------ fetch

std::optional<std::string_view> ChooseDeviceServer(TArray<LServerInfo2> servers) {
    // The first listed server of type DeviceServer wins; null entries are skipped.
    for (const LServerInfo2* s : servers)
        if (s && s->ServerType() == ServerType::DeviceServer) return s->Id();
    return std::nullopt;
}

ServerFetch::ServerFetch(const ServerLogin& login) : session_(login), results_(session_) {}

DeviceServerDrivers ServerFetch::ReadDeviceServerDrivers() {
    DeviceServerDrivers out;
    TArray<LNetInfo2> nets = GetAllNets();
    if (nets.empty()) throw SoapError(SoapErrorKind::Protocol, "the server lists no net (GetAllNets returned none)");
    // Only the first net is used; a null entry leaves NetId empty, and the servers are then
    // requested with that empty id.
    if (const LNetInfo2* net = nets[0]) out.NetId = std::string(net->Id());
    TArray<LServerInfo2> servers = GetNetServers(out.NetId);
    // Without a device server, ServerId stays empty and DeviceServerFound stays false, and the
    // drivers are still requested with that empty id.
    if (auto id = ChooseDeviceServer(servers)) {
        out.ServerId = std::string(*id);
        out.DeviceServerFound = true;
    }
    out.Drivers = GetServerDriversFullInfo(out.ServerId);
    return out;
}

} // namespace kv::soapclient
