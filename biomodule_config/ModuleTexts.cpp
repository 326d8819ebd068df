/*
 * Builds the text pieces the module tool sends to a module: its network configuration file, JSON
 * Patch request bodies, a canonical IPv4 address and a path that can be placed in a shell command
 * unquoted. Each function is pure and works only on its arguments, so the functions can be called
 * in any order. CanonicalIPv4 relies on kv::soapclient::ParseDottedIPv4 for the strict address
 * check and only re-prints what that function accepts.
 */
#include "ModuleTexts.h"

#include "ServerAddress.h"

#include <nlohmann/json.hpp>

namespace biomodule {

std::string MakeInterfacesText(const std::string& addr, const std::string& mask, const std::string& gateway) {
    const char* eol = "\r\n";
    std::string t;
    for (const std::string& line : {std::string("auto lo"), std::string("iface lo inet loopback"),
                                     std::string("iface eth0 inet manual"), std::string("iface eth1 inet manual"),
                                     std::string(), std::string("auto br0"), std::string("iface br0 inet static"),
                                     std::string("  bridge_ports eth0 eth1"), std::string("  bridge_stp off"),
                                     std::string("  bridge_waitport 0"), std::string("  bridge_fd 0"),
                                     "  address " + addr, "  netmask " + mask, "  gateway " + gateway,
                                     "  dns-nameservers " + gateway})
        t += line + eol;
    return t;
}

// An empty list gives "[]". For the pair ("a\"b", "/x") the result is [{"value": "a\"b","path":
// "/x","op": "replace"}].
std::string MakeReplacePatch(const std::vector<std::pair<std::string, std::string>>& valuesAndPaths) {
    std::string body = "[";
    bool first = true;
    for (const auto& [value, path] : valuesAndPaths) {
        if (!first) body += ",";
        first = false;
        // The replace error handler turns invalid UTF-8 in a value into U+FFFD instead of
        // throwing; the path uses the default dump, which throws on invalid UTF-8.
        body += "{\"value\": " + nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                ",\"path\": " + nlohmann::json(path).dump() + ",\"op\": \"replace\"}";
    }
    return body + "]";
}

std::optional<std::string> CanonicalIPv4(const std::string& text) {
    const auto bytes = kv::soapclient::ParseDottedIPv4(text);
    if (!bytes) return std::nullopt;
    // The address is rebuilt from the parsed bytes, so each group is printed as a plain decimal
    // number.
    return std::to_string((*bytes)[0]) + "." + std::to_string((*bytes)[1]) + "." + std::to_string((*bytes)[2]) + "." +
           std::to_string((*bytes)[3]);
}

// Example: " /boot/dtbs/x\n" gives "/boot/dtbs/x"; "/boot/a b" and "/a/../b" give nothing.
std::optional<std::string> PlainAbsolutePath(const std::string& answer) {
    size_t b = 0, e = answer.size();
    while (b < e && static_cast<unsigned char>(answer[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(answer[e - 1]) <= ' ') --e;
    std::string p = answer.substr(b, e - b);
    // Paths longer than 1024 characters, empty paths and relative paths are rejected.
    if (p.empty() || p[0] != '/' || p.size() > 1024) return std::nullopt;
    for (unsigned char c : p) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-' || c == '+' || c == '/';
        if (!ok) return std::nullopt;
    }
    if (p.find("/../") != std::string::npos || (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0))
        return std::nullopt;
    return p;
}

} // namespace biomodule
