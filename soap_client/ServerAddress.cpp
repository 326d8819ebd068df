/*
 * Checks an address the operator typed before it goes into the service URL, and parses strict
 * dotted IPv4 text. ServerAddressUsable splits the text into host and optional port. A bracketed
 * host must be IPv6 that inet_pton accepts. Any other host must pass the label rules, and
 * ParseDottedIPv4 as well when its last label is numeric. The port text is checked last.
 * ParseDottedIPv4 reads the four decimal groups itself and refuses leading zeros through
 * LeadingZeroOctet.
 */
#include "ServerAddress.h"

#include <arpa/inet.h>

#include <string>

namespace kv::soapclient {

namespace {

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
bool IsHexChar(char c) { return IsDigitChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool HostLabelChar(char c) {
    return IsDigitChar(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool AllOf(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    // An empty string gives false, so an empty label or an empty port fails.
    return !s.empty();
}

// A label that a URL parser reads as a number (decimal or 0x-hexadecimal).
bool NumericLabel(std::string_view l) {
    if (AllOf(l, IsDigitChar)) return true;
    // "0x1F" counts as numeric, but "0x" alone does not, because the size must exceed 2.
    return l.size() > 2 && l[0] == '0' && (l[1] == 'x' || l[1] == 'X') && AllOf(l.substr(2), IsHexChar);
}

// Labels of letters, digits, '-' and '_' (no empty label, no '-' at either
// end of one); a numeric last label makes the whole a strict dotted IPv4.
bool HostOrIPv4(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    std::string_view rest(h), label;
    for (;;) {
        const size_t dot = rest.find('.');
        label = rest.substr(0, dot);
        if (label.empty() || label.size() > 63 || !AllOf(label, HostLabelChar) || label.front() == '-' ||
            label.back() == '-')
            return false;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // Only a numeric last label brings in the strict check. "a.1" fails because ParseDottedIPv4
    // refuses it, while "1.a" passes as a name.
    return !NumericLabel(label) || ParseDottedIPv4(h).has_value();
}

bool PortText(std::string_view p) {
    if (p.size() > 5 || !AllOf(p, IsDigitChar)) return false;
    // There are at most five digits, so stoi cannot overflow. "00443" gives 443 and passes.
    const int v = std::stoi(std::string(p));
    return v >= 1 && v <= 65535;
}

} // namespace

bool LeadingZeroOctet(std::string_view d) {
    return d.size() > 1 && d.front() == '0' && d.find_first_not_of('0') != std::string_view::npos;
}

std::optional<std::array<std::uint8_t, 4>> ParseDottedIPv4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    size_t i = 0;
    for (size_t group = 0; group < 4; ++group) {
        if (group > 0) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        const size_t start = i;
        unsigned value = 0;
        while (i < s.size() && IsDigitChar(s[i])) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            // Checking after each digit stops "9999999999" before the unsigned value overflows.
            // "256" fails at its third digit.
            if (value > 255) return std::nullopt;
            ++i;
        }
        if (i == start || LeadingZeroOctet(s.substr(start, i - start))) return std::nullopt;
        out[group] = static_cast<std::uint8_t>(value);
    }
    // Text left after the fourth group, as in "1.2.3.4.5", is refused.
    if (i != s.size()) return std::nullopt;
    return out;
}

bool ServerAddressUsable(std::string_view s) {
    std::string_view port;
    bool hasPort = false;
    if (!s.empty() && s.front() == '[') {
        const size_t close = s.find(']');
        if (close == std::string_view::npos) return false;
        const std::string host(s.substr(1, close - 1));
        in6_addr a6{};
        // Hex digits, ':' and '.' only: no zone index, nothing past a NUL.
        for (char c : host)
            if (!IsHexChar(c) && c != ':' && c != '.') return false;
        if (host.empty() || ::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
        const std::string_view rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPort = true;
            port = rest.substr(1);
        }
    } else {
        // Without brackets the first colon ends the host. So an unbracketed "::1" gives an empty
        // host and fails.
        const size_t colon = s.find(':');
        if (!HostOrIPv4(s.substr(0, colon))) return false;
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = s.substr(colon + 1);
        }
    }
    return !hasPort || PortText(port);
}

} // namespace kv::soapclient
