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
    for (auto& p : reg->types.Resolve()) reg->report.problems.push_back(p);
    for (auto& p : reg->operations.Resolve(reg->types)) reg->report.problems.push_back(p);
    CheckBindings(reg->types, DataContractClassBindings(), DataContractEnumBindings(), reg->report.problems);
    CheckBindings(reg->types, kHeaderBindings, {}, reg->report.problems);
    return reg;
}

ServiceContractRegistry* g_registry = nullptr;
std::once_flag g_once;

} // namespace

const NamespaceTokens& ContractNamespaceTokens() {
    static const NamespaceTokens tokens = {
        {"service", std::string(ServiceNamespace)},
        {"ser", std::string(kSerializationNs)},
        {"arrays", std::string(kSerializationArraysNs)},
        {"tempuri", std::string(kWcfDefaultNs)},
        {"wsse", std::string(kSecextNs)},
        {"wsu", std::string(kUtilityNs)},
    };
    return tokens;
}

void RegisterServiceContract() {
    std::call_once(g_once, [] { g_registry = Build().release(); }); // lives until the process ends
}

const ServiceContractRegistry& ServiceContract() {
    RegisterServiceContract();
    return *g_registry;
}

std::string ServiceAddress(std::string_view serverAddress) {
    return "https://" + std::string(serverAddress) + std::string(kServicePath);
}

// ------------------------------------------------------------ proxy

IDAdevovoService::IDAdevovoService(THTTPRIO& rio) : rio_(rio) {}

Slot IDAdevovoService::Invoke(std::string_view operation, std::span<const Slot> args) {
    return rio_.Invoke(rio_.operations().Get("IDAdevovoService", operation), args);
}

const VariableInfo2* IDAdevovoService::GetVariable(TXSString name_) {
    Slot arg = name_.HasValue() ? TextArg(rio_.arena(), name_.Text()) : NoObjectArg();
    Slot r = Invoke("GetVariable", std::span<const Slot>(&arg, 1));
    return r.specified && !r.null ? As<VariableInfo2>(r.u.obj) : nullptr;
}

TArray<LNetInfo2> IDAdevovoService::GetAllNets() { return TArray<LNetInfo2>(Invoke("GetAllNets", {})); }

TArray<LServerInfo2> IDAdevovoService::GetNetServers(std::string_view id) {
    Slot arg = TextArg(rio_.arena(), id);
    return TArray<LServerInfo2>(Invoke("GetNetServers", std::span<const Slot>(&arg, 1)));
}

TArray<LDriverFullInfo2> IDAdevovoService::GetServerDriversFullInfo(std::string_view serverID,
                                                                    TXSString workplaceModuleId) {
    Slot args[2] = {TextArg(rio_.arena(), serverID),
                    workplaceModuleId.HasValue() ? TextArg(rio_.arena(), workplaceModuleId.Text()) : NoObjectArg()};
    return TArray<LDriverFullInfo2>(Invoke("GetServerDriversFullInfo", args));
}

std::unique_ptr<IDAdevovoService> CreateNetworkServiceProxy(bool UseWSDL, const std::string& Addr, THTTPRIO& HTTPRIO) {
    if (UseWSDL) throw SoapError(SoapErrorKind::Usage, "the service is bound by its address, not by WSDL");
    HTTPRIO.URL = Addr.empty() ? ServiceAddress("127.0.0.1") : Addr;
    return std::make_unique<IDAdevovoService>(HTTPRIO);
}

// ------------------------------------------------------------ fetch

std::optional<std::string_view> ChooseDeviceServer(TArray<LServerInfo2> servers) {
    for (const LServerInfo2* s : servers)
        if (s && s->ServerType() == ServerType::DeviceServer) return s->Id();
    return std::nullopt;
}

ServerFetch::ServerFetch(const ServerLogin& login)
    : rio_(ServiceContract().types, ServiceContract().operations) {
    rio_.HTTPWebNode.ConnectTimeout = login.ConnectTimeout;
    rio_.HTTPWebNode.ReceiveTimeout = login.ReceiveTimeout;
    rio_.HTTPWebNode.PinStorePath = login.PinStorePath;
    rio_.HTTPWebNode.ExtraCaFile = login.ExtraCaFile;
    clock_ = [] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    header_ = NewSecurityHeader(rio_.arena(), login.Login, login.Password, clock_());
    service_ = CreateNetworkServiceProxy(false, ServiceAddress(login.Server), rio_);
}

ServerFetch::~ServerFetch() {
    // The password's copy in the arena is wiped before the arena is released.
    if (header_) {
        if (const TRemotable* token = header_->ObjectAt(Security::kUsernameToken)) {
            const Slot& s = token->SlotAt(UsernameToken::kPassword);
            if (s.u.text && s.n) std::memset(const_cast<char*>(s.u.text), 0, s.n);
        }
    }
}

void ServerFetch::BeforeCall() {
    RenewSecurityTimes(*header_, clock_());
    rio_.SOAPHeaders().Send(header_);
}

const VariableInfo2* ServerFetch::GetVariable(TXSString name_) {
    BeforeCall();
    return service_->GetVariable(name_);
}

TArray<LNetInfo2> ServerFetch::GetAllNets() {
    BeforeCall();
    return service_->GetAllNets();
}

TArray<LServerInfo2> ServerFetch::GetNetServers(std::string_view id) {
    BeforeCall();
    return service_->GetNetServers(id);
}

TArray<LDriverFullInfo2> ServerFetch::GetServerDriversFullInfo(std::string_view serverID, TXSString workplaceModuleId) {
    BeforeCall();
    return service_->GetServerDriversFullInfo(serverID, workplaceModuleId);
}

DeviceServerDrivers ServerFetch::ReadDeviceServerDrivers() {
    DeviceServerDrivers out;
    TArray<LNetInfo2> nets = GetAllNets();
    if (nets.empty()) throw SoapError(SoapErrorKind::Protocol, "the server lists no net (GetAllNets returned none)");
    if (const LNetInfo2* net = nets[0]) out.NetId = std::string(net->Id());
    TArray<LServerInfo2> servers = GetNetServers(out.NetId);
    if (auto id = ChooseDeviceServer(servers)) {
        out.ServerId = std::string(*id);
        out.DeviceServerFound = true;
    }
    out.Drivers = GetServerDriversFullInfo(out.ServerId);
    return out;
}

} // namespace kv::soapclient
