/*
 * Builds SOAP response envelopes as plain strings for the test stub to serve. Result and NilResult
 * wrap an operation's payload in an OpResponse and OpResult pair inside Envelope, and Fault builds
 * a server fault. Net, Server, Property and Driver write single entity records with prefix a and
 * nil markers with prefix i, but declare neither prefix. Those prefixes resolve only because
 * Result declares them on the result element, so records must go inside Result's inner text. The
 * three answer functions at the end combine records into whole answers for the net, server and
 * driver reads.
 */
#pragma once
// Answers of the access-control server as a WCF service writes them, for the
// tests: envelopes, results and the network-entity records.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvtest {

// Namespace URIs the answers are written in; Result binds kEntityNs to prefix a and kXsiNsUri to
// prefix i.
inline const std::string kSvcNs = "http://korvesta.example/access";
inline const std::string kEntityNs = "http://schemas.datacontract.org/2004/07/Quellbrandtex.Korvesta.DAL.Entities.Entity";
inline const std::string kDriverNs = "http://schemas.datacontract.org/2004/07/Quellbrandtex.Korvesta.DAL.Entities.Driver";
inline const std::string kArraysNs = "http://schemas.microsoft.com/2003/10/Serialization/Arrays";
inline const std::string kXsiNsUri = "http://www.w3.org/2001/XMLSchema-instance";
inline const std::string kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";

// A text as XML character data carries it.
inline std::string XmlEscaped(std::string_view s) {
    // Only &, < and > are replaced, so "a<b" becomes "a&lt;b"; every other byte, multibyte UTF-8
    // included, is copied unchanged.
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// The body is inserted verbatim, so it must already be well-formed XML; prefix s is bound to the
// SOAP 1.1 envelope namespace.
inline std::string Envelope(const std::string& body) {
    return "<s:Envelope xmlns:s=\"" + kEnvNs + "\"><s:Body>" + body + "</s:Body></s:Envelope>";
}

// <OpResponse><OpResult ...>inner</OpResult></OpResponse>
inline std::string Result(const std::string& op, const std::string& inner, const std::string& resultName = "") {
    // With no resultName the result element is op + "Result", e.g. op "GetAllNets" gives
    // GetAllNetsResponse holding GetAllNetsResult.
    std::string rn = resultName.empty() ? op + "Result" : resultName;
    return Envelope("<" + op + "Response xmlns=\"" + kSvcNs + "\"><" + rn + " xmlns:a=\"" + kEntityNs +
                    "\" xmlns:i=\"" + kXsiNsUri + "\">" + inner + "</" + rn + "></" + op + "Response>");
}

// The nil result has no content, so only the xsi prefix is declared on it.
inline std::string NilResult(const std::string& op) {
    return Envelope("<" + op + "Response xmlns=\"" + kSvcNs + "\"><" + op + "Result i:nil=\"true\" xmlns:i=\"" +
                    kXsiNsUri + "\"/></" + op + "Response>");
}

inline std::string Fault(const std::string& text, const std::string& detail = "") {
    // The faultcode is always s:Server and the faultstring carries xml:lang; a detail element is
    // written only for a non-empty detail, and neither text is escaped.
    return Envelope("<s:Fault><faultcode>s:Server</faultcode><faultstring xml:lang=\"ru-RU\">" + text +
                    "</faultstring>" + (detail.empty() ? "" : "<detail>" + detail + "</detail>") + "</s:Fault>");
}

inline std::string Net(const std::string& id) {
    // GatewayUrl is always nil and IsAttached always true; only the Id varies.
    return "<a:LNetInfo><a:GatewayUrl i:nil=\"true\"/><a:Id>" + id + "</a:Id><a:IsAttached>true</a:IsAttached></a:LNetInfo>";
}

// type empty: no ServerType element.
inline std::string Server(const std::string& id, const std::string& type) {
    // IdNet and Url are fixed, and an empty type leaves ServerType out entirely rather than
    // writing it as nil.
    return "<a:LServerInfo><a:Id>" + id + "</a:Id><a:IdNet>net</a:IdNet><a:IsAttached>false</a:IsAttached>" +
           (type.empty() ? std::string() : "<a:ServerType>" + type + "</a:ServerType>") +
           "<a:Url>https://srv</a:Url></a:LServerInfo>";
}

inline std::string Property(const std::string& name, const std::string& value) {
    // LastUpdated is a fixed timestamp with milliseconds and an offset; only the name and value
    // come from the caller.
    return "<a:LResourcePropertyValue><a:LastUpdated>2026-12-15T10:00:00.123+03:00</a:LastUpdated><a:PropertyName>" +
           name + "</a:PropertyName><a:Value>" + value + "</a:Value></a:LResourcePropertyValue>";
}

// An empty type, name or parent becomes an i:nil element in Driver; properties and states are name
// and value lists written in order, duplicates kept.
struct DriverXml {
    std::string id, type, name, parent;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::pair<std::string, std::string>> states;
    std::vector<std::string> tags;
    std::string state = "OK";
};

inline std::string Driver(const DriverXml& d) {
    // Child elements are appended in alphabetical order of their names, and DeviceServerId is
    // fixed.
    std::string x = "<a:LDriverFullInfo><a:DeviceServerId>ds-1</a:DeviceServerId>";
    x += d.type.empty() ? "<a:DriverType i:nil=\"true\"/>" : "<a:DriverType>" + d.type + "</a:DriverType>";
    // Tag ids use prefix b, bound to the arrays namespace on FilterTagIds itself; with no tags the
    // element stays empty.
    x += "<a:FilterTagIds xmlns:b=\"" + kArraysNs + "\">";
    for (auto& t : d.tags) x += "<b:guid>" + t + "</b:guid>";
    x += "</a:FilterTagIds><a:Id>" + d.id + "</a:Id><a:IsActive>true</a:IsActive><a:IsUnknownID>false</a:IsUnknownID>";
    x += d.name.empty() ? "<a:Name i:nil=\"true\"/>" : "<a:Name>" + d.name + "</a:Name>";
    x += d.parent.empty() ? "<a:ParentId i:nil=\"true\"/>" : "<a:ParentId>" + d.parent + "</a:ParentId>";
    x += "<a:ParentPropertyName i:nil=\"true\"/><a:Properties>";
    for (auto& [k, v] : d.properties) x += Property(k, v);
    // State defaults to "OK", and States reuses the Property record layout.
    x += "</a:Properties><a:State>" + d.state + "</a:State><a:States>";
    for (auto& [k, v] : d.states) x += Property(k, v);
    x += "</a:States></a:LDriverFullInfo>";
    return x;
}

// Whole answers of the three calls that read the drivers of a net's device server.
inline std::string AllNetsAnswer(const std::vector<std::string>& ids) {
    std::string inner;
    for (auto& id : ids) inner += Net(id);
    return Result("GetAllNets", inner);
}

// (id, ServerType) pairs; an empty type writes no ServerType element.
inline std::string NetServersAnswer(const std::vector<std::pair<std::string, std::string>>& servers) {
    std::string inner;
    for (auto& [id, type] : servers) inner += Server(id, type);
    return Result("GetNetServers", inner);
}

// Drivers are concatenated in order into one GetServerDriversFullInfo result.
inline std::string ServerDriversAnswer(const std::vector<DriverXml>& drivers) {
    std::string inner;
    for (auto& d : drivers) inner += Driver(d);
    return Result("GetServerDriversFullInfo", inner);
}

} // namespace kvtest
