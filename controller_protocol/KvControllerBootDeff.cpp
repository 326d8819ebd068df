/*
 * Holds the process-wide stop flag and timing table, the status-line format, table lookups with
 * numbered fallbacks, and text parsers for IPv4 addresses, hexadecimal numbers and bus addresses.
 * The parsers do not depend on one another. IpStrInvalid checks edit text, DottedIpToNet and
 * BusAdrFromText produce values that go into a device, and HostToIp falls back to a name lookup.
 * Address conversions copy the bytes in text order, so the results are in network byte order on
 * any host.
 */
#include "KvControllerBootDeff.h"

#include "ServerAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

std::atomic<bool> StopAll{false};

// A function-local static is created on the first call and is the one table of the process; it is
// returned by reference so tests can change it in place.
TBootTiming& BootTiming() {
    static TBootTiming timing;
    return timing;
}

bool operator==(const TControllerData& a, const TControllerData& b) {
    return a.Ip == b.Ip && a.GW == b.GW && a.MASK == b.MASK && a.Port == b.Port && a.IP1 == b.IP1 &&
           a.IP2 == b.IP2 && a.IP3 == b.IP3 && a.IP4 == b.IP4 && a.Hw == b.Hw &&
           a.BusAdr == b.BusAdr && a.ContrName == b.ContrName && a.ContrName_HW == b.ContrName_HW &&
           a.ConvName == b.ConvName && a.ConvId == b.ConvId && a.Sid == b.Sid &&
           a.TypeAp == b.TypeAp && a.Fw == b.Fw && a.IsConv == b.IsConv &&
           a.Adapter == b.Adapter && a.pass == b.pass && a.passnew == b.passnew;
}

std::string BootStatusLine(const std::string& Ip, int BusAdr, const std::string& Status) {
    return BootStatusLine(Ip, std::to_string(BusAdr), Status);
}

std::string BootStatusLine(const std::string& Ip, const std::string& BusAdr, const std::string& Status) {
    return "&" + Ip + "&" + BusAdr + "&" + Status;
}

std::string AccessPointTypeText(int code) {
    if (code >= 0 && code < static_cast<int>(AccessPointTypes.size()))
        return std::string(AccessPointTypes[static_cast<size_t>(code)]);
    return "Тип " + std::to_string(code);
}

std::string BootErrorText(int code) {
    if (code >= 0 && code < static_cast<int>(BootErrorTexts.size()))
        return std::string(BootErrorTexts[static_cast<size_t>(code)]);
    return "Ошибка " + std::to_string(code);
}

static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IpStrInvalid(const std::string& s) {
    if (s.empty()) return false;
    const size_t n = s.size();
    size_t dots = 0, p[3] = {0, 0, 0}; // 1-based positions of the first three dots
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (c == '.') {
            if (dots == 3) return true; // a fourth dot
            p[dots++] = i + 1;
        } else if (!IsDigit(c)) {
            return true;
        }
    }
    if (dots != 3) return true;
    // p[0] < 2 means the text begins with a dot (".1.2.3" gives p[0] = 1); p[2] == n means it ends
    // with one.
    if (p[0] < 2 || p[2] == n) return true;
    // Two adjacent dots leave an empty group, e.g. "1..2.3" gives p[1] = p[0] + 1.
    if (p[1] < p[0] + 2 || p[2] < p[1] + 2) return true;
    // A group of more than three digits is rejected here, e.g. "1234.1.1.1" gives p[0] = 5.
    if (p[0] > 4 || p[1] > p[0] + 4 || p[2] > p[1] + 4) return true;

    // Groups as [begin, end) in 0-based positions.
    const size_t b[4] = {0, p[0], p[1], p[2]};
    const size_t e[4] = {p[0] - 1, p[1] - 1, p[2] - 1, n};
    for (int g = 0; g < 4; ++g) {
        unsigned long value = 0;
        for (size_t i = b[g]; i < e[g]; ++i) {
            // Once the value passes 255 it stops growing; the check below still rejects it.
            if (value <= 255) value = value * 10 + static_cast<unsigned long>(s[i] - '0');
        }
        if (value > 255) return true;
        // The first group never begins with "0"; the others follow the
        // leading-zero rule that every address check of both tools shares.
        if (g == 0 ? s[b[g]] == '0' : kv::soapclient::LeadingZeroOctet(std::string_view(s).substr(b[g], e[g] - b[g])))
            return true;
    }
    return false;
}

long long HexStrToInt(const std::string& s) {
    // At most 15 digits fit in 60 bits, so v cannot overflow a long long.
    if (s.empty() || s.size() > 15) return -1;
    long long v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = v * 16 + d;
    }
    return v;
}

uint32_t HostToIp(const std::string& s) {
    // An embedded NUL would cut c_str short, so such a text is rejected rather than resolved as
    // its prefix.
    if (s.find('\0') != std::string::npos) return 0xFFFFFFFFu;
    in_addr a{};
    // inet_aton also accepts short and hexadecimal forms such as "10.1" or "0x0a.0.0.1", and it
    // writes the address in network order.
    if (!s.empty() && ::inet_aton(s.c_str(), &a) != 0) return a.s_addr;
    if (s.empty()) return 0xFFFFFFFFu;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(s.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return 0xFFFFFFFFu;
    // Only the first result of the lookup is used; the list is freed before returning.
    uint32_t out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return out;
}

bool DottedIpToNet(const std::string& s, uint32_t& addrNet) {
    uint8_t bytes[4];
    int group = 0;
    size_t i = 0;
    const size_t n = s.size();
    while (group < 4) {
        if (i >= n || !IsDigit(s[i])) return false;
        unsigned value = 0;
        while (i < n && IsDigit(s[i])) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            // The value is checked after every digit, so "256" fails at its third digit and long
            // digit runs cannot overflow.
            if (value > 255) return false;
            ++i;
        }
        bytes[group++] = static_cast<uint8_t>(value);
        if (group < 4) {
            if (i >= n || s[i] != '.') return false;
            ++i;
        }
    }
    if (i != n) return false;
    // The bytes are stored in text order, so the first group lands in the lowest byte in memory.
    std::memcpy(&addrNet, bytes, 4);
    return true;
}

std::string NetToDottedIp(uint32_t addrNet) {
    uint8_t b[4];
    std::memcpy(b, &addrNet, 4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

bool BusAdrFromText(const std::string& s, uint8_t& BusAdr) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return false;
    // e is valid because b found a non-blank. Blanks inside [b, e] fail the digit test, so "1 2"
    // is rejected.
    size_t e = s.find_last_not_of(" \t");
    unsigned value = 0;
    for (size_t i = b; i <= e; ++i) {
        if (!IsDigit(s[i])) return false;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
        if (value > 255) return false;
    }
    BusAdr = static_cast<uint8_t>(value);
    return true;
}

std::string HexByte(uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    // The high nibble comes first, e.g. 0x3A gives "3A".
    return std::string{digits[b >> 4], digits[b & 0x0F]};
}
