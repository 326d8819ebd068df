// Service interfaces of the contract and their operations, as rows.
//
// Interfaces in registration order with their namespace and SOAPAction rule;
// under each, one row per operation at its position in the interface, then one
// row per parameter in order. A parameter row names its descriptor only where
// it departs from the default of its type (nillable mark, type namespace).
#include "DAdevovoService.h"

namespace kv::soapclient {

using namespace kv::soap;

namespace {

constexpr OperationRow kOperationRows[] = {
    InterfaceRow("IDAdevovoService", "service", 232),
    // Positions 1 to 226 travel under the server-side contract name ILDataService.
    ActionRow(1, 226, "{service}/ILDataService/{op}"),
    ActionRow(227, 232, "{service}/IDAdevovoService/{op}"),
    OperationRowOf(99, "GetVariable", "VariableInfo2"),
    ParamRow("name", "TXSString"),
    OperationRowOf(101, "GetAllNets", "ArrayOfLNetInfo"),
    OperationRowOf(103, "GetNetServers", "ArrayOfLServerInfo"),
    ParamRow("id", "guid"),
    OperationRowOf(107, "GetServerDriversFullInfo", "ArrayOfLDriverFullInfo"),
    ParamRow("serverID", "guid"),
    ParamRow("workplaceModuleId", "TXSString", kNilDefault, "ser"),

    InterfaceRow("ILMonitoringService", "service", 1),
    ActionRow(1, 1, "{service}/ILMonitoringService/Ping"),

    InterfaceRow("ILSubnetworkSubscribeService", "service", 1),
    ActionRow(1, 1, "{service}/ILSubnetworkSubscribeService/ProcessSubnetworkStateChanged"),

    InterfaceRow("IDAdevovoConfigurationService", "service", 354),
    ActionRow(1, 354, "{service}/IDAdevovoConfigurationService/{op}"),

    // The WCF default namespace ends in a slash.
    InterfaceRow("IOperatorContract", "tempuri", 14),
    ActionRow(1, 14, "{tempuri}IOperatorContract/{op}"),
};

} // namespace

std::span<const OperationRow> ServiceOperationRows() { return kOperationRows; }

} // namespace kv::soapclient
