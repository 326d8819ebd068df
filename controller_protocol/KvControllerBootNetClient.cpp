/*
 * A UDP transport over POSIX sockets that holds at most one datagram socket, whose descriptor is
 * kept in FNetClient and is -1 while closed. Activate creates the socket on a port chosen by the
 * stack and binds it either to FBoundIp or to all local addresses. SendBuf creates the socket on
 * demand, or re-creates it when a BoundIP is passed; that binding then lasts until Close clears
 * it, and Open clears it too because Open calls Close. ReadBuf waits with poll against a fixed
 * deadline and returns the first datagram from any sender. The other members query the interfaces
 * or the socket and change nothing.
 */
#include "KvControllerBootNetClient.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

TNetClient::TNetClient() = default;

TNetClient::~TNetClient() { Close(); }

// Calling Close first also forgets a binding left by SendBuf, so a socket from Open is always
// bound to all local addresses on a fresh port.
int TNetClient::Open(int /*LocalPort*/) {
    Close();
    return Activate() ? 1 : 0;
}

bool TNetClient::Close() {
    Deactivate();
    FBoundIp.clear();
    return true;
}

// Deactivate comes first so that calling this again never leaves the old descriptor open. If the
// bound address is not a dotted IPv4 text, or bind fails, the new descriptor is closed and
// FNetClient stays -1.
bool TNetClient::Activate() {
    Deactivate();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Address reuse is turned off explicitly; the result of this call is not checked.
    int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!FBoundIp.empty()) {
        in_addr a{};
        if (::inet_pton(AF_INET, FBoundIp.c_str(), &a) != 1) {
            ::close(fd);
            return false;
        }
        local.sin_addr = a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return false;
    }
    FNetClient = fd;
    return true;
}

void TNetClient::Deactivate() {
    if (FNetClient >= 0) {
        ::close(FNetClient);
        FNetClient = -1;
    }
}

// inet_aton is tried first, so numeric forms such as dotted quads need no lookup. Any other text
// goes to getaddrinfo, limited to IPv4, and the first result is used. A text with an embedded NUL
// is refused, because c_str would cut the name short at that NUL.
bool TNetClient::ResolveIPv4(const std::string& host, uint32_t& addrNet) {
    if (host.empty() || host.find('\0') != std::string::npos) return false;
    in_addr a{};
    if (::inet_aton(host.c_str(), &a) != 0) {
        addrNet = a.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    addrNet = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return true;
}

int TNetClient::SendBuf(const std::string& DestIP, int DestPort, const uint8_t* buf_tx, int Count,
                        const std::string& BoundIP) {
    // Count 0 is allowed and sends an empty datagram. The port must lie in 1..65535.
    if (Count < 0 || (Count > 0 && buf_tx == nullptr) || DestPort <= 0 || DestPort > 65535) return 0;
    // A non-empty BoundIP re-creates the socket on every call, even when the address is the same
    // as before, so each such send comes from a new port.
    if (!BoundIP.empty()) {
        Deactivate();
        FBoundIp = BoundIP;
        if (!Activate()) return 0;
    } else if (FNetClient < 0 && !Activate()) {
        return 0;
    }
    // Only this exact text counts as a broadcast. Any other address, including a subnet broadcast,
    // is resolved and sent with SO_BROADCAST cleared.
    const bool broadcast = DestIP == "255.255.255.255";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(DestPort));
    if (broadcast) {
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    } else {
        uint32_t a = 0;
        if (!ResolveIPv4(DestIP, a)) return 0;
        to.sin_addr.s_addr = a;
    }
    // The flag is set on every send so a value left by an earlier send never matters. After a
    // broadcast it is cleared again without checking the result.
    int on = broadcast ? 1 : 0;
    if (::setsockopt(FNetClient, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 0;
    ssize_t sent;
    do {
        sent = ::sendto(FNetClient, buf_tx, static_cast<size_t>(Count), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (broadcast) {
        int offv = 0;
        ::setsockopt(FNetClient, SOL_SOCKET, SO_BROADCAST, &offv, sizeof offv);
    }
    // A datagram sent only in part counts as a failure, the same as an error from sendto.
    return sent == static_cast<ssize_t>(Count) ? 1 : 0;
}

int TNetClient::ReadBuf(uint8_t* buf_rx, int BufLen, int FTimeOut, std::string* FromIp, int* FromPort) {
    if (FNetClient < 0) throw ENetError("нет открытого сокета");
    if (BufLen < 0 || (BufLen > 0 && buf_rx == nullptr)) throw ENetError("неверный буфер приема");
    using clock = std::chrono::steady_clock;
    // A negative time-out is treated as 0, which makes a single check that does not block.
    const auto deadline = clock::now() + std::chrono::milliseconds(std::max(0, FTimeOut));
    for (;;) {
        // The time left is recomputed on each pass. Retries after EINTR or after skipped datagrams
        // therefore never stretch the total wait past FTimeOut.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left < 0) left = 0;
        pollfd pfd{FNetClient, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw ENetError(std::string("ошибка ожидания данных: ") + std::strerror(errno));
        }
        // Empty datagrams are skipped further down, so a result of 0 only ever means the time-out
        // ran out.
        if (r == 0) return 0;
        // A socket error is raised only when no data is pending alongside it.
        if (pfd.revents & (POLLERR | POLLNVAL) && !(pfd.revents & POLLIN))
            throw ENetError("ошибка сокета");
        // MSG_TRUNC: the result is the datagram's full length even when only
        // BufLen bytes of it fit.
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        uint8_t spare[1];
        // The buffer is zero-filled so that bytes past a short datagram read as 0.
        if (BufLen > 0) std::memset(buf_rx, 0, static_cast<size_t>(BufLen));
        // With BufLen 0 the datagram is received into a zero-length buffer and dropped, but
        // MSG_TRUNC still returns its length. MSG_DONTWAIT keeps the call from blocking if poll
        // reported readiness but the datagram has gone; that case gives EAGAIN and the loop waits
        // again.
        ssize_t got = ::recvfrom(FNetClient, BufLen > 0 ? buf_rx : spare,
                                 BufLen > 0 ? static_cast<size_t>(BufLen) : 0, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == ECONNREFUSED) continue; // an ICMP report of an earlier send, not a datagram
            throw ENetError(std::string("ошибка приема: ") + std::strerror(errno));
        }
        if (got == 0) continue; // an empty datagram carries nothing; keep waiting
        if (FromIp) {
            char text[INET_ADDRSTRLEN] = {0};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            *FromIp = text;
        }
        if (FromPort) *FromPort = ntohs(from.sin_port);
        return static_cast<int>(got);
    }
}

// An address that appears on several interface entries is listed once, at its first position.
std::vector<std::string> TNetClient::GetLocalAddress() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        std::string s = text;
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    ::freeifaddrs(list);
    return out;
}

std::string TNetClient::LocalIp() const {
    if (FNetClient < 0) return "";
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(FNetClient, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

int TNetClient::LocalPort() const {
    if (FNetClient < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(FNetClient, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}
