#pragma once
// The service contract's registry and binding, declared without the
// contract's classes and typed calls (those are in DAdevovoService.h): for
// code that registers the contract, reads its registry or points a proxy at
// the server.
#include "ContractTable.h"
#include "Invocation.h"
#include "TypeRegistry.h"

#include <string>
#include <string_view>

namespace kv::soap {
class THTTPRIO;
}

namespace kv::soapclient {

struct ServiceContractRegistry {
    kv::soap::TypeRegistry types;
    kv::soap::InvocationRegistry operations;
    kv::soap::LoadReport report; // counts and every name that did not resolve
};

// Builds the registry once (interfaces and operations, then the data-contract
// types, then the header classes) and returns it; read-only afterwards.
void RegisterServiceContract();
const ServiceContractRegistry& ServiceContract();

// Namespace tokens of the rows ("service", "ser", "arrays", "tempuri", "wsse", "wsu").
const kv::soap::NamespaceTokens& ContractNamespaceTokens();

// "https://" + address + "/DAdevovoServer/DAdevovoService.svc".
std::string ServiceAddress(std::string_view serverAddress);

// UseWSDL is not offered (no WSDL is fetched); an empty Addr gives the default
// location on 127.0.0.1. Sets the proxy's URL; the typed calls of the service
// are those of ServerSession (ServerSession.h).
void CreateNetworkServiceProxy(bool UseWSDL, const std::string& Addr, kv::soap::THTTPRIO& HTTPRIO);

} // namespace kv::soapclient
