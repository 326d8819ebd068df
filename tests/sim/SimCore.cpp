/*
 * Simulates a UDP device for tests, driven by a JSON scenario. Open binds a main socket and a
 * second, foreign socket, and Start runs Run on a thread that polls both. Whoever sent the latest
 * datagram on either socket becomes the peer that every reply goes to. Only main-socket datagrams
 * are answered: two bytes "KV" are discovery, 42 bytes are settings, 16 bytes are a CAN frame, and
 * anything else goes to the tunnel handlers. For extended CAN frames, registered handlers get the
 * first chance before the built-in controllers, and the scenario then shapes what is sent back.
 * With a record file set, each received, sent or noted datagram becomes one JSON line.
 */
#include "SimCore.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvsim {

namespace {

// A cmd below zero matches every command of the type.
struct CanEntry {
    uint8_t type;
    int cmd;
    CanHandler fn;
};

// Function-local statics are built on first call, so registration works no matter in what order
// static objects are set up.
std::vector<CanEntry>& CanRegistry() {
    static std::vector<CanEntry> r;
    return r;
}

std::vector<TunnelHandler>& TunnelRegistry() {
    static std::vector<TunnelHandler> r;
    return r;
}

bool ParseIp(const std::string& s, uint8_t out[4]) {
    in_addr a{};
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    std::memcpy(out, &a.s_addr, 4);
    return true;
}

// FromHex skips separators, so "00-03-FF-00-00-01" gives six bytes. Shorter input is padded with
// zero bytes and longer input is cut to six.
std::vector<uint8_t> ParseMac(const std::string& s) {
    std::vector<uint8_t> b = FromHex(s);
    b.resize(6, 0);
    return b;
}

// SO_BROADCAST lets sendto reach broadcast addresses. IP_PKTINFO makes recvmsg report the local
// address each datagram was sent to. Returns the descriptor, or -1 with err set and the socket
// closed.
int OpenUdp(const std::string& ip, int port, std::string& err) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
        err = "bad bind address " + ip;
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = "bind " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Port 0 leaves the choice to the kernel, so the real port is read back for ReadyText.
int LocalPortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

void RegisterCanHandler(uint8_t type, int cmd, CanHandler handler) {
    CanRegistry().push_back({type, cmd, std::move(handler)});
}

void RegisterTunnelHandler(TunnelHandler handler) { TunnelRegistry().push_back(std::move(handler)); }

// Builds the 16-byte frame layout that HandleCan parses: bytes 0–1 are the sequence (left zero),
// byte 2 the length, byte 3 0x80 for extended, bytes 4–7 the little-endian id, and bytes 8–15 the
// data. At most eight data bytes are kept.
std::vector<uint8_t> MakeCanAnswer(uint8_t type, uint8_t address, uint8_t subKind, uint8_t value, uint8_t cmd,
                                   const std::vector<uint8_t>& data, bool autoChecksum) {
    std::vector<uint8_t> d(16, 0);
    // Id bits: type from 26 up, address at 18–25, two subKind bits at 16–17, value at 8–15 and cmd
    // at 0–7.
    const uint32_t id = (static_cast<uint32_t>(type) << 26) | (static_cast<uint32_t>(address) << 18) |
                        (static_cast<uint32_t>(subKind & 3) << 16) | (static_cast<uint32_t>(value) << 8) | cmd;
    const size_t n = std::min<size_t>(data.size(), 8);
    d[2] = static_cast<uint8_t>(n);
    d[3] = 0x80;
    d[4] = static_cast<uint8_t>(id);
    d[5] = static_cast<uint8_t>(id >> 8);
    d[6] = static_cast<uint8_t>(id >> 16);
    d[7] = static_cast<uint8_t>(id >> 24);
    for (size_t i = 0; i < n; ++i) d[8 + i] = data[i];
    // data[0] is replaced so that address + value + cmd + all data bytes sum to 0 mod 256. That is
    // the sum HandleCan checks with bus, host and cmd. For address 2, value 0, cmd 4 and data
    // {0,5,1}: s = 12 and d[8] = 244.
    if (autoChecksum && n > 0) {
        uint8_t s = static_cast<uint8_t>(address + value + cmd);
        for (size_t i = 1; i < n; ++i) s = static_cast<uint8_t>(s + data[i]);
        d[8] = static_cast<uint8_t>(0 - s);
    }
    return d;
}

// Four bytes: the sequence number low byte first, then 1, 0.
std::vector<uint8_t> MakeAck(uint16_t seq) {
    return {static_cast<uint8_t>(seq & 0xFF), static_cast<uint8_t>(seq >> 8), 1, 0};
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Characters that are not hex digits are skipped, and an unpaired last digit is dropped: "0A-1"
// gives {0x0A}.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// A non-object scenario becomes an empty object, so the value() lookups used elsewhere work on it.
// t0_ is the zero point for the t_ms field of the record.
Simulator::Simulator(nlohmann::json scenario) : scenario_(std::move(scenario)) {
    if (!scenario_.is_object()) scenario_ = nlohmann::json::object();
    t0_ = std::chrono::steady_clock::now();
}

// Stop joins the thread first, so the thread no longer touches the sockets or the file when they
// are closed.
Simulator::~Simulator() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
    if (foreignFd_ >= 0) ::close(foreignFd_);
    if (record_) std::fclose(record_);
}

bool Simulator::Open(std::string& err) {
    bindIp_ = scenario_.value("bind", std::string("0.0.0.0"));
    port_ = scenario_.value("port", 5001);
    foreignIp_ = scenario_.value("foreign_bind", bindIp_);
    fd_ = OpenUdp(bindIp_, port_, err);
    if (fd_ < 0) return false;
    foreignFd_ = OpenUdp(foreignIp_, scenario_.value("foreign_port", 0), err);
    if (foreignFd_ < 0) return false;
    foreignPort_ = LocalPortOf(foreignFd_);
    const std::string rec = scenario_.value("record", std::string());
    if (!rec.empty()) {
        record_ = std::fopen(rec.c_str(), "a");
        if (!record_) {
            err = "cannot open record file " + rec;
            return false;
        }
    }
    return true;
}

std::string Simulator::ReadyText() const {
    return "KVSIM READY " + bindIp_ + ":" + std::to_string(port_) + " foreign " + foreignIp_ + ":" +
           std::to_string(foreignPort_);
}

// Opens the sockets first if that has not happened yet. stop_ is cleared so the loop runs again
// after an earlier Stop.
bool Simulator::Start(std::string& err) {
    if (fd_ < 0 && !Open(err)) return false;
    stop_ = false;
    thread_ = std::thread([this] { Run(stop_); });
    return true;
}

void Simulator::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// The 50 ms poll timeout bounds how long Stop waits for the loop to see the flag. 65536 bytes
// holds any UDP datagram.
void Simulator::Run(const std::atomic<bool>& stop) {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {foreignFd_, POLLIN, 0}};
        int r = ::poll(p, 2, 50);
        if (r <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            sockaddr_in from{};
            alignas(cmsghdr) char control[256];
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(p[i].fd, &msg, MSG_DONTWAIT);
            if (n < 0) continue;
            std::string to;
            // The IP_PKTINFO control message tells which local address the datagram was sent to,
            // for example a broadcast address. That address is recorded as "to".
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo pi{};
                    std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                    char t[INET_ADDRSTRLEN] = {0};
                    ::inet_ntop(AF_INET, &pi.ipi_addr, t, sizeof t);
                    to = t;
                }
            }
            Datagram d;
            d.bytes.assign(buf.begin(), buf.begin() + n);
            char text[INET_ADDRSTRLEN] = {0};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            d.fromIp = text;
            d.fromPort = ntohs(from.sin_port);
            d.foreignSocket = i == 1;
            d.toIp = to;
            // Any datagram on either socket makes its sender the target of the next Reply or
            // ReplyForeign.
            peerIp_ = d.fromIp;
            peerPort_ = d.fromPort;
            Record("rx", d.fromIp + ":" + std::to_string(d.fromPort), i == 1 ? "foreign" : "main", d.bytes, "", to);
            // Traffic on the foreign socket is recorded but never answered.
            if (i == 0) Handle(d);
        }
    }
}

// Appends one JSON line, timed in ms since construction. The mutex keeps lines whole, and the
// flush makes each line readable straight away. Does nothing without a record file.
void Simulator::Record(const char* dir, const std::string& peer, const char* sock,
                       const std::vector<uint8_t>& bytes, const std::string& note, const std::string& to) {
    if (!record_) return;
    std::lock_guard<std::mutex> lock(recordMutex_);
    const double t =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
    nlohmann::json j = {{"t_ms", t}, {"dir", dir}, {"peer", peer}, {"sock", sock}, {"hex", ToHex(bytes)}};
    if (!note.empty()) j["note"] = note;
    if (!to.empty()) j["to"] = to;
    std::fputs((j.dump() + "\n").c_str(), record_);
    std::fflush(record_);
}

// Note lines carry the current peer, "-" as the socket and an empty hex field.
void Simulator::Note(const std::string& text) { Record("note", peerIp_ + ":" + std::to_string(peerPort_), "-", {}, text); }

// Sends to the current peer. The result of sendto is not checked, and the bytes are recorded as
// "tx" either way.
void Simulator::SendFrom(int fd, const std::vector<uint8_t>& bytes, const char* sockName) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(peerPort_));
    ::inet_pton(AF_INET, peerIp_.c_str(), &to.sin_addr);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Record("tx", peerIp_ + ":" + std::to_string(peerPort_), sockName, bytes);
}

void Simulator::Reply(const std::vector<uint8_t>& bytes) { SendFrom(fd_, bytes, "main"); }

void Simulator::ReplyForeign(const std::vector<uint8_t>& bytes) { SendFrom(foreignFd_, bytes, "foreign"); }

// Zero or negative values add no delay.
void Simulator::Pause(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Only the first matching kind is handled. Tunnel handlers are tried in registration order until
// one returns true.
void Simulator::Handle(const Datagram& d) {
    const auto& b = d.bytes;
    if (b.size() == 2 && b[0] == 'K' && b[1] == 'V') return HandleDiscovery(d);
    if (b.size() == 42) return HandleSettings(d);
    if (b.size() == 16) return HandleCan(d);
    for (auto& h : TunnelRegistry())
        if (h(*this, d)) return;
}

// --- discovery ---------------------------------------------------------------

void Simulator::HandleDiscovery(const Datagram&) {
    // A "raw" entry is sent as given hex. Otherwise a 30-byte reply is built, or 46 bytes when
    // "ips" is present: ip, mask, gw, four 0xFF bytes and the little-endian port at 16–17. The MAC
    // is reversed into bytes 18–23, so "00-03-FF-00-00-01" puts 01 at 18 and 00 at 23. Then come
    // hw at 25, fw at 26–27 and up to four extra addresses from 28.
    if (scenario_.value("discovery_silent", false)) return;
    if (!scenario_.contains("discovery")) return;
    for (const auto& dev : scenario_["discovery"]) {
        std::vector<uint8_t> a;
        if (dev.contains("raw")) {
            a = FromHex(dev["raw"].get<std::string>());
        } else {
            const bool big = dev.contains("ips");
            a.assign(big ? 46 : 30, 0);
            uint8_t ip[4] = {0}, mask[4] = {0}, gw[4] = {0};
            ParseIp(dev.value("ip", std::string("0.0.0.0")), ip);
            ParseIp(dev.value("mask", std::string("255.255.255.0")), mask);
            ParseIp(dev.value("gw", std::string("0.0.0.0")), gw);
            std::memcpy(&a[0], ip, 4);
            std::memcpy(&a[4], mask, 4);
            std::memcpy(&a[8], gw, 4);
            a[12] = a[13] = a[14] = a[15] = 0xFF;
            const int port = dev.value("port", 5001);
            a[16] = static_cast<uint8_t>(port & 0xFF);
            a[17] = static_cast<uint8_t>(port >> 8);
            const auto mac = ParseMac(dev.value("mac", std::string("00-03-FF-00-00-01")));
            for (int i = 0; i < 6; ++i) a[static_cast<size_t>(23 - i)] = mac[static_cast<size_t>(i)];
            a[25] = static_cast<uint8_t>(dev.value("hw", 0));
            if (dev.contains("fw") && dev["fw"].size() >= 2) {
                a[26] = dev["fw"][0].get<uint8_t>();
                a[27] = dev["fw"][1].get<uint8_t>();
            }
            if (big) {
                for (size_t k = 0; k < 4 && k < dev["ips"].size(); ++k) {
                    uint8_t x[4] = {0};
                    ParseIp(dev["ips"][k].get<std::string>(), x);
                    std::memcpy(&a[28 + 4 * k], x, 4);
                }
            }
            // The length is set before the checksum, so the sum byte always lands on the final
            // byte.
            if (dev.contains("len")) a.resize(dev["len"].get<size_t>(), 0);
            uint8_t s = 0;
            for (size_t i = 0; i + 1 < a.size(); ++i) s = static_cast<uint8_t>(s + a[i]);
            // The last byte makes all bytes sum to zero mod 256. If the others sum to 0x37 it is
            // 0xC9, and sum_error 1 turns it into 0xCA, so the total is 1.
            a.back() = static_cast<uint8_t>(0 - s + dev.value("sum_error", 0));
        }
        // delay_ms applies before each device's reply, and copies sends that same reply several
        // times.
        Pause(dev.value("delay_ms", 0));
        const int copies = dev.value("copies", 1);
        for (int c = 0; c < copies; ++c) Reply(a);
    }
}

// Works only with settings_apply set. The 42 bytes must sum to zero mod 256. Each device whose MAC
// matches bytes 18–23 (stored reversed) takes ip, mask and gw from bytes 0–11 into the scenario,
// so later discovery replies report the new values.
void Simulator::HandleSettings(const Datagram& d) {
    if (!scenario_.value("settings_apply", false) || !scenario_.contains("discovery")) return;
    const auto& b = d.bytes;
    uint8_t s = 0;
    for (uint8_t x : b) s = static_cast<uint8_t>(s + x);
    if (s != 0) return;
    for (auto& dev : scenario_["discovery"]) {
        const auto mac = ParseMac(dev.value("mac", std::string("00-03-FF-00-00-01")));
        bool same = true;
        for (int i = 0; i < 6; ++i) same = same && b[static_cast<size_t>(23 - i)] == mac[static_cast<size_t>(i)];
        if (!same) continue;
        auto dotted = [&](size_t at) {
            return std::to_string(b[at]) + "." + std::to_string(b[at + 1]) + "." + std::to_string(b[at + 2]) +
                   "." + std::to_string(b[at + 3]);
        };
        dev["ip"] = dotted(0);
        dev["mask"] = dotted(4);
        dev["gw"] = dotted(8);
        Note("settings applied to " + dev.value("mac", std::string()));
    }
}

// --- CAN -----------------------------------------------------------------------

nlohmann::json Simulator::Behaviour(const CanRequest& rq, std::string& ruleKey) const {
    // Starts from the "can" object. The first can_rules entry whose given keys all match overlays
    // its keys, and ruleKey becomes "rule<index>". A "bus" key matches only extended frames. With
    // no match, ruleKey stays "can".
    nlohmann::json b = scenario_.value("can", nlohmann::json::object());
    ruleKey = "can";
    if (!scenario_.contains("can_rules")) return b;
    int idx = 0;
    for (const auto& r : scenario_["can_rules"]) {
        bool match = true;
        if (r.contains("std")) match = match && (r["std"].get<bool>() == !rq.extended);
        if (r.contains("type")) match = match && r["type"].get<int>() == rq.type;
        if (r.contains("cmd")) match = match && r["cmd"].get<int>() == rq.cmd;
        if (r.contains("bus")) match = match && rq.extended && r["bus"].get<int>() == rq.bus;
        if (r.contains("dlc")) match = match && r["dlc"].get<int>() == rq.dlc;
        if (match) {
            for (auto it = r.begin(); it != r.end(); ++it) b[it.key()] = it.value();
            ruleKey = "rule" + std::to_string(idx);
            return b;
        }
        ++idx;
    }
    return b;
}

// Byte 3 equal to 0x80 marks an extended frame. Its id splits into type from bit 26, bus at 18–25,
// host at 8–15 and cmd at 0–7. Standard ids give type = id >> 8 and the low byte as cmd.
void Simulator::HandleCan(const Datagram& d) {
    const auto& b = d.bytes;
    CanRequest rq;
    rq.raw = d;
    rq.seq = static_cast<uint16_t>(b[0] | (b[1] << 8));
    rq.dlc = b[2];
    rq.extended = b[3] == 0x80;
    rq.id = static_cast<uint32_t>(b[4]) | (static_cast<uint32_t>(b[5]) << 8) | (static_cast<uint32_t>(b[6]) << 16) |
            (static_cast<uint32_t>(b[7]) << 24);
    std::memcpy(rq.data, &b[8], 8);
    if (rq.extended) {
        rq.type = static_cast<uint8_t>(rq.id >> 26);
        rq.bus = static_cast<uint8_t>((rq.id >> 18) & 0xFF);
        rq.host = static_cast<uint8_t>((rq.id >> 8) & 0xFF);
        rq.cmd = static_cast<uint8_t>(rq.id & 0xFF);
        // checksumOk is filled in for handlers but does not stop processing here.
        uint8_t s = static_cast<uint8_t>(rq.bus + rq.host + rq.cmd);
        for (int i = 0; i < rq.dlc && i < 8; ++i) s = static_cast<uint8_t>(s + rq.data[i]);
        rq.checksumOk = s == 0;
    } else {
        rq.type = static_cast<uint8_t>(rq.id >> 8);
        rq.cmd = static_cast<uint8_t>(rq.id & 0xFF);
    }

    std::string ruleKey;
    const nlohmann::json beh = Behaviour(rq, ruleKey);
    if (beh.value("silent", false)) return;
    const int lost = beh.value("ignore_first", 0);
    // A counter is kept per ruleKey and rises on every request that reaches this point. With
    // ignore_first 2, the first two get only a "lost" note and the third is answered.
    if (ruleCounts_[ruleKey]++ < lost) {
        Note("lost");
        return;
    }

    CanResponse out;
    bool enumeration = false;
    if (rq.extended) {
        auto& reg = CanRegistry();
        // Only extended frames reach the registry. The newest registration is tried first, and the
        // search stops once a handler sets handled.
        for (auto it = reg.rbegin(); it != reg.rend() && !out.handled; ++it)
            if (it->type == rq.type && (it->cmd < 0 || it->cmd == rq.cmd)) it->fn(*this, rq, out);
    }
    // BuiltInCan marks every request it sees as handled and acknowledged.
    if (!out.handled) BuiltInCan(rq, out, enumeration);
    // answer false drops only the answers, so acks are still sent.
    if (!beh.value("answer", true)) out.answers.clear();

    std::string ackMode = beh.value("ack", std::string("auto"));
    // In auto mode the enumeration request is acked after its answers and every other request
    // before them. A response with ack unset sends no acks.
    if (ackMode == "auto") ackMode = enumeration ? "after" : "before";
    if (!out.ack) ackMode = "none";
    const int ackCopies = beh.value("ack_copies", 1);
    const int gap = beh.value("gap_ms", 0);
    const std::string foreign = beh.value("foreign", std::string("none"));
    const bool foreignBus = beh.value("foreign_bus", false);

    Pause(beh.value("delay_ms", 0));
    // seq XOR 0x5A5A never equals seq, so these acks carry a wrong number: for seq 1 it is 0x5A5B.
    for (int i = 0; i < beh.value("stray_acks", 0); ++i) Reply(MakeAck(static_cast<uint16_t>(rq.seq ^ 0x5A5A)));
    if (beh.contains("noise"))
        for (const auto& n : beh["noise"]) Reply(FromHex(n.get<std::string>()));

    // Adds one to the address field (bits 18–25), wrapping 255 to 0. Frames of other types give an
    // empty vector, which sendOne skips.
    auto busShifted = [](std::vector<uint8_t> f) {
        // The same answer from the next bus address (types 6 and 7 only).
        uint32_t id = static_cast<uint32_t>(f[4]) | (static_cast<uint32_t>(f[5]) << 8) |
                      (static_cast<uint32_t>(f[6]) << 16) | (static_cast<uint32_t>(f[7]) << 24);
        const uint32_t t = id >> 26;
        if (t != 6 && t != 7) return std::vector<uint8_t>{};
        const uint32_t adr = ((id >> 18) + 1) & 0xFF;
        id = (id & ~(0xFFu << 18)) | (adr << 18);
        f[4] = static_cast<uint8_t>(id);
        f[5] = static_cast<uint8_t>(id >> 8);
        f[6] = static_cast<uint8_t>(id >> 16);
        f[7] = static_cast<uint8_t>(id >> 24);
        return f;
    };
    // gap_ms is waited after each datagram sent.
    auto sendOne = [&](const std::vector<uint8_t>& x, bool fromForeign) {
        if (x.empty()) return;
        fromForeign ? ReplyForeign(x) : Reply(x);
        if (gap) Pause(gap);
    };

    // The order list replaces the ack mode, ack_copies, foreign and foreign_bus settings entirely.
    // Unknown tokens are ignored.
    if (beh.contains("order")) {
        // Explicit order of what goes back, one token each:
        //   ack, answers, foreign_ack, foreign_answers, foreign_bus (answers
        //   from bus address + 1), stray (ack with a wrong number), std (a
        //   standard-frame datagram), junk (7 bytes), pause:<ms>
        for (const auto& tok : beh["order"]) {
            const std::string t = tok.get<std::string>();
            if (t == "ack") sendOne(MakeAck(rq.seq), false);
            else if (t == "foreign_ack") sendOne(MakeAck(rq.seq), true);
            else if (t == "answers") for (const auto& a : out.answers) sendOne(a, false);
            else if (t == "foreign_answers") for (const auto& a : out.answers) sendOne(a, true);
            else if (t == "foreign_bus") for (const auto& a : out.answers) sendOne(busShifted(a), false);
            else if (t == "stray") sendOne(MakeAck(static_cast<uint16_t>(rq.seq ^ 0x5A5A)), false);
            else if (t == "std") sendOne(std::vector<uint8_t>{0, 0, 1, 0, 0, 3, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}, false);
            else if (t == "junk") sendOne(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}, false);
            else if (t.rfind("pause:", 0) == 0) Pause(std::atoi(t.c_str() + 6));
        }
        return;
    }

    // Each set sends ack_copies acks before or after the answers. With foreign_bus, the main set
    // also sends a bus-shifted copy ahead of each answer.
    auto sendSet = [&](bool fromForeign) {
        auto acks = [&] {
            for (int i = 0; i < ackCopies; ++i) sendOne(MakeAck(rq.seq), fromForeign);
        };
        if (ackMode == "before") acks();
        for (const auto& a : out.answers) {
            if (foreignBus && !fromForeign) sendOne(busShifted(a), false);
            sendOne(a, fromForeign);
        }
        if (ackMode == "after") acks();
    };
    // foreign "before" sends the foreign set and then the main one, "only" sends just the foreign
    // set, and any other value sends just the main set.
    if (foreign == "before" || foreign == "only") sendSet(true);
    if (foreign != "only") sendSet(false);
}

// Returns true and sets handled and ack on every path. Without "controllers" the request is only
// acked.
bool Simulator::BuiltInCan(const CanRequest& rq, CanResponse& out, bool& enumeration) {
    out.handled = true;
    out.ack = true;
    if (!scenario_.contains("controllers")) return true;
    const auto& ctrls = scenario_["controllers"];
    auto serialOf = [](const nlohmann::json& c) { return ParseMac(c.value("serial", std::string("00-03-FF-00-00-01"))); };
    auto fwOf = [](const nlohmann::json& c, int i) {
        return c.contains("fw") && c["fw"].size() > static_cast<size_t>(i) ? c["fw"][static_cast<size_t>(i)].get<uint8_t>()
                                                                            : uint8_t(0);
    };

    // The standard enumeration request with no data. Each controller whose "enum" is not false
    // answers with serial bytes 3, 4 and 5 in the address, value and cmd fields, eight zero data
    // bytes and no checksum.
    if (!rq.extended && rq.type == 3 && rq.cmd == 0 && rq.dlc == 0) {
        enumeration = true;
        for (const auto& c : ctrls) {
            if (!c.value("enum", true)) continue;
            const auto s = serialOf(c);
            out.answers.push_back(MakeCanAnswer(3, s[3], 0, s[4], s[5], {0, 0, 0, 0, 0, 0, 0, 0}, false));
        }
        return true;
    }
    // The six-byte query picks the first controller whose serial bytes 5, 4 and 3 equal data 0–2.
    // It answers once per entry in query_answers, which defaults to {2}.
    if (!rq.extended && rq.type == 3 && rq.cmd == 0 && rq.dlc == 6) {
        for (const auto& c : ctrls) {
            const auto s = serialOf(c);
            if (rq.data[0] != s[5] || rq.data[1] != s[4] || rq.data[2] != s[3]) continue;
            const uint8_t bus = static_cast<uint8_t>(c.value("query_bus", c.value("bus", 0)));
            const auto kinds = c.value("query_answers", std::vector<int>{2});
            for (int k : kinds) {
                if (k == 1) out.answers.push_back(MakeCanAnswer(3, s[0], 1, s[1], s[2], {0}, false));
                if (k == 2)
                    out.answers.push_back(MakeCanAnswer(3, bus, 2, static_cast<uint8_t>(c.value("ap", 0)), 0,
                                                        {0, fwOf(c, 0), fwOf(c, 1)}));
                if (k == 3) out.answers.push_back(MakeCanAnswer(3, bus, 3, 0, 0, {0}));
            }
            break;
        }
        return true;
    }
    if (!rq.extended) return true;
    // Only the first controller on the request's bus answers: type 6 cmd 4 gives info, type 6 cmd
    // 3 gives the serial reversed, and type 1 cmd 0x21 records a reboot note.
    for (const auto& c : ctrls) {
        const uint8_t bus = static_cast<uint8_t>(c.value("bus", 0));
        if (bus != rq.bus) continue;
        const auto s = serialOf(c);
        if (rq.type == 6 && rq.cmd == 4) {
            const uint8_t infoBus = static_cast<uint8_t>(c.value("info_bus", static_cast<int>(bus)));
            out.answers.push_back(MakeCanAnswer(6, bus, 0, infoBus, 4,
                                                {0, static_cast<uint8_t>(c.value("ap", 0)), 0, 0, 0, fwOf(c, 0),
                                                 fwOf(c, 1)}));
        } else if (rq.type == 6 && rq.cmd == 3) {
            out.answers.push_back(MakeCanAnswer(6, bus, 0, static_cast<uint8_t>(c.value("hw", 0)), 3,
                                                {0, s[5], s[4], s[3], s[2], s[1], s[0]}));
        } else if (rq.type == 1 && rq.cmd == 0x21) {
            Note("reboot bus " + std::to_string(bus) + " channel " + std::to_string(rq.data[1]));
            if (c.value("reboot_answer", false)) out.answers.push_back(MakeCanAnswer(1, bus, 0, 0, 0x21, {0}));
        }
        break;
    }
    return true;
}

} // namespace kvsim
