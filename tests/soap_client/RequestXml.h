#pragma once
// A recorded request envelope as the tests read it: elements by local name,
// namespaces resolved through their declarations, and a compact text of the
// body's operation element for tables of expected requests.
#include <pugixml.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

inline std::string LocalOf(const pugi::xml_node& e) {
    std::string n = e.name();
    auto c = n.find(':');
    return c == std::string::npos ? n : n.substr(c + 1);
}

// Namespace URI of an element through the declarations in scope.
inline std::string NamespaceOf(const pugi::xml_node& e) {
    std::string name = e.name();
    auto colon = name.find(':');
    std::string attr = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    for (pugi::xml_node p = e; p; p = p.parent())
        if (auto a = p.attribute(attr.c_str())) return a.value();
    return "";
}

inline bool NilOf(const pugi::xml_node& e) {
    for (auto a : e.attributes()) {
        std::string n = a.name();
        if (n.size() >= 4 && n.substr(n.size() - 4) == ":nil") return std::string(a.value()) == "true";
    }
    return false;
}

struct RequestXml {
    pugi::xml_document doc;
    explicit RequestXml(const std::string& xml) { EXPECT_TRUE(doc.load_string(xml.c_str())) << xml; }
    pugi::xml_node Root() const { return doc.document_element(); }
    pugi::xml_node Find(const pugi::xml_node& from, std::initializer_list<const char*> path) const {
        pugi::xml_node cur = from;
        for (const char* step : path) {
            pugi::xml_node next;
            for (auto c : cur.children())
                if (c.type() == pugi::node_element && LocalOf(c) == step) {
                    next = c;
                    break;
                }
            if (!next) return next;
            cur = next;
        }
        return cur;
    }
    std::string Text(std::initializer_list<const char*> path) const { return Find(Root(), path).text().get(); }
    bool Nil(std::initializer_list<const char*> path) const { return NilOf(Find(Root(), path)); }
    // The first element of the Body.
    pugi::xml_node Operation() const {
        for (auto c : Find(Root(), {"Body"}).children())
            if (c.type() == pugi::node_element) return c;
        return pugi::xml_node();
    }
};

// Short names of the namespaces the contract uses; data-contract namespaces
// by their CLR namespace.
inline std::string ShortNamespace(const std::string& uri, const std::map<std::string, std::string>& names) {
    if (auto it = names.find(uri); it != names.end()) return it->second;
    const std::string dc = "http://schemas.datacontract.org/2004/07/";
    if (uri.rfind(dc, 0) == 0) return uri.substr(dc.size());
    return uri;
}

// name@ns="text", name@ns=nil, or name@ns(child, child, ...) in document order.
inline std::string Describe(const pugi::xml_node& e, const std::map<std::string, std::string>& names) {
    std::string out = LocalOf(e) + "@" + ShortNamespace(NamespaceOf(e), names);
    if (NilOf(e)) return out + "=nil";
    std::vector<std::string> kids;
    for (auto c : e.children())
        if (c.type() == pugi::node_element) kids.push_back(Describe(c, names));
    if (kids.empty()) return out + "=\"" + e.text().get() + "\"";
    out += "(";
    for (std::size_t i = 0; i < kids.size(); ++i) out += (i ? ", " : "") + kids[i];
    return out + ")";
}

} // namespace kvtest
