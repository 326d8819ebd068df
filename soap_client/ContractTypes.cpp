// Data-contract types of the contract, as rows in registration order, grouped
// by namespace: classes with their members (flags, renames), element classes,
// fault classes, arrays with their item names, enumerations with their values,
// string types.
#include "DAdevovoService.h"

namespace kv::soapclient {

using namespace kv::soap;

namespace {

constexpr uint8_t O = kOptional;
constexpr uint8_t ON = kOptional | kNillable;

constexpr TypeRow kTypeRows[] = {
    // ---- System: exception types; the general exception class is bound to
    // "Exception" after Exception2, so that name resolves to Exception2.
    NamespaceRow("clr:System"),
    FaultClassRow("OperationCanceledException"),
    MemberRow("FactoryType", "FactoryType", kOptional | kAttribute),
    TypeClassRow("Exception2", "Exception"),
    MemberRow("FactoryType", "FactoryType", kOptional | kAttribute,
              R"([Namespace="http://schemas.microsoft.com/2003/10/Serialization/"])"),
    GeneralExceptionRow("Exception"),
    TypeClassRow("SystemException2", "SystemException", "Exception2"),
    ElementClassRow("SystemException", "SystemException2"),

    // ---- network entities: the classes the tools read
    NamespaceRow("clr:Quellbrandtex.Korvesta.DAL.Entities.Entity"),
    TypeClassRow("VariableInfo2", "VariableInfo"),
    MemberRow("Name_", "TXSString", ON, R"([ExtName="Name"])"),
    MemberRow("Value", "TXSString", ON),
    ElementClassRow("VariableInfo", "VariableInfo2"),
    TypeClassRow("LServerInfo2", "LServerInfo"),
    MemberRow("Id", "guid", O),
    MemberRow("IdNet", "guid", O),
    MemberRow("IsAttached", "Boolean", O),
    MemberRow("ServerType", "ServerType", O),
    MemberRow("Url", "TXSString", ON),
    ElementClassRow("LServerInfo", "LServerInfo2"),
    TypeClassRow("LNetInfo2", "LNetInfo"),
    MemberRow("GatewayUrl", "TXSString", ON),
    MemberRow("Id", "guid", O),
    MemberRow("IsAttached", "Boolean", O),
    ElementClassRow("LNetInfo", "LNetInfo2"),
    TypeClassRow("LResourcePropertyValue2", "LResourcePropertyValue"),
    MemberRow("LastUpdated", "TXSDateTime", O),
    MemberRow("PropertyName", "TXSString", ON),
    MemberRow("Value", "TXSString", ON),
    ElementClassRow("LResourcePropertyValue", "LResourcePropertyValue2"),
    TypeClassRow("LDriverFullInfo2", "LDriverFullInfo"),
    MemberRow("DeviceServerId", "guid", O),
    MemberRow("DriverType", "TXSString", ON),
    MemberRow("FilterTagIds", "ArrayOfguid", ON, R"([ArrayItemName="guid"])"),
    MemberRow("Id", "guid", O),
    MemberRow("IsActive", "Boolean", O),
    MemberRow("IsUnknownID", "Boolean", O),
    MemberRow("Name_", "TXSString", ON, R"([ExtName="Name"])"),
    MemberRow("ParentId", "guid", ON),
    MemberRow("ParentPropertyName", "TXSString", ON),
    MemberRow("Properties", "ArrayOfLResourcePropertyValue", ON, R"([ArrayItemName="LResourcePropertyValue"])"),
    MemberRow("State", "DeviceStateEnum", O),
    MemberRow("States", "ArrayOfLResourcePropertyValue", ON, R"([ArrayItemName="LResourcePropertyValue"])"),
    ElementClassRow("LDriverFullInfo", "LDriverFullInfo2"),
    ArrayRow("ArrayOfLNetInfo", "LNetInfo2", "LNetInfo"),
    ArrayRow("ArrayOfLResourcePropertyValue", "LResourcePropertyValue2", "LResourcePropertyValue"),
    ArrayRow("ArrayOfLDriverFullInfo", "LDriverFullInfo2", "LDriverFullInfo"),
    ArrayRow("ArrayOfLServerInfo", "LServerInfo2", "LServerInfo"),
    EnumRow("ServerType"),
    ValueRow("DeviceServer"),
    ValueRow("OperationCoordinator"),
    ValueRow("DataServer"),
    ValueRow("DAdevovoServer"),
    ValueRow("ResourceBroker"),
    ValueRow("CloudDispatcher"),

    // ---- drivers
    NamespaceRow("clr:Quellbrandtex.Korvesta.DAL.Entities.Driver"),
    EnumRow("DeviceStateEnum"),
    ValueRow("OK"),
    ValueRow("Malfunction"),
    ValueRow("WrongDriverType"),
    ValueRow("Activating"),
    ValueRow("Shutdowning"),
    ValueRow("Shutdowned"),

    // ---- socket exception: the fault class comes before its type class, so the
    // fault element resolves to the fault class.
    NamespaceRow("clr:System.Net.Sockets"),
    FaultClassRow("SocketException"),
    MemberRow("FactoryType", "FactoryType", kOptional | kAttribute),
    TypeClassRow("SocketException2", "SocketException", "Win32Exception2"),

    // ---- .NET serialization: text types
    NamespaceRow("ser"),
    StringTypeRow("guid"),
    DurationRow("duration"),
    StringTypeRow("FactoryType"),

    NamespaceRow("clr:System.Runtime.InteropServices"),
    TypeClassRow("ExternalException2", "ExternalException", "SystemException2"),
    ElementClassRow("ExternalException", "ExternalException2"),

    NamespaceRow("clr:System.ComponentModel"),
    TypeClassRow("Win32Exception2", "Win32Exception", "ExternalException2"),
    ElementClassRow("Win32Exception", "Win32Exception2"),

    // ---- .NET serialization arrays
    NamespaceRow("arrays"),
    ArrayRow("ArrayOfguid", "guid", "guid"),
};

} // namespace

std::span<const TypeRow> DataContractTypeRows() { return kTypeRows; }

} // namespace kv::soapclient
