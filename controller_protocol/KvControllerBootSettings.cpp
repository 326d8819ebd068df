// The network-settings packet: new address, mask, gateway and further
// addresses of a LAN device named by its MAC address, sent as a broadcast
// from the local interface on which the device answered, or to its address.
#include "KvControllerBoot.h"

#include <cstring>

namespace {
// Copies the four bytes of addrNet as they lie in memory, so DottedIpToNet's result goes into the
// packet in the same order it holds them.
void PutAddr(std::array<uint8_t, 42>& p, size_t at, uint32_t addrNet) {
    std::memcpy(p.data() + at, &addrNet, 4);
}
} // namespace

// Packet layout: address, mask and gateway at bytes 0, 4 and 8, the MAC in bytes 18 to 23 in
// reverse order, four further addresses in bytes 24 to 39, and a check byte at 41. On any
// unreadable field it logs, leaves length at 0 and returns false.
bool TKvControllerBoot::BuildNetSettings(const TControllerData& r, std::array<uint8_t, 42>& packet,
                                         int& length) {
    length = 0;
    packet.fill(0);
    // Log lines name the device by its MAC text, or by its address when that text is empty.
    const std::string who = r.Sid.empty() ? r.Ip : r.Sid;
    auto refuse = [&](const std::string& what, const std::string& value) {
        DoLog("Настройки для " + who + " не отправлены: неверное значение " + what + " \"" + value + "\"");
        return false;
    };
    // Values that go into the device must be plain dotted addresses: an empty
    // or unreadable field is never turned into 255.255.255.255 or looked up
    // as a host name.
    uint32_t ip = 0, mask = 0, gw = 0;
    if (!DottedIpToNet(r.Ip, ip)) return refuse("IP адреса", r.Ip);
    if (!DottedIpToNet(r.MASK, mask)) return refuse("маски", r.MASK);
    if (!DottedIpToNet(r.GW, gw)) return refuse("шлюза", r.GW);
    PutAddr(packet, 0, ip);
    PutAddr(packet, 4, mask);
    PutAddr(packet, 8, gw);
    packet[12] = packet[13] = packet[14] = packet[15] = 0xFF;
    packet[16] = 0x89;
    packet[17] = 0x13;
    // Sid must hold six two-digit hex groups, each followed by one separator, for 17 characters as
    // in "AA-BB-CC-DD-EE-FF"; group i starts at i*3.
    if (r.Sid.size() < 17) return refuse("серийного номера", r.Sid);
    for (int i = 0; i < 6; ++i) {
        const long long v = HexStrToInt(r.Sid.substr(static_cast<size_t>(i) * 3, 2));
        // The first group goes to byte 23 and the sixth to byte 18. A group that HexStrToInt reads
        // as negative is written as 0xFF.
        packet[static_cast<size_t>(23 - i)] = v < 0 ? 0xFF : static_cast<uint8_t>(v);
    }
    const std::string* extra[4] = {&r.IP1, &r.IP2, &r.IP3, &r.IP4};
    for (int i = 0; i < 4; ++i) {
        const size_t at = 24 + static_cast<size_t>(i) * 4;
        // An empty further address is not an error: its four bytes are all 0xFF.
        if (extra[i]->empty()) {
            packet[at] = packet[at + 1] = packet[at + 2] = packet[at + 3] = 0xFF;
            continue;
        }
        uint32_t a = 0;
        if (!DottedIpToNet(*extra[i], a)) return refuse("IP" + std::to_string(i + 1), *extra[i]);
        PutAddr(packet, at, a);
    }
    packet[40] = 0xFF;
    // Byte 41 is the negated ByteSum of bytes 0 to 40, cut to eight bits, so that adding that sum
    // to it gives zero modulo 256.
    packet[41] = static_cast<uint8_t>(0 - ByteSum(packet.data(), 41));
    length = 42;
    return true;
}

// Adapter holds "local\device". Rows without a backslash, or with nothing after it, are skipped.
// With an empty local part the packet goes straight to the device address. Otherwise it is
// broadcast from the local interface. A row that fails is logged and skipped, and the rest are
// still sent.
bool TKvControllerBoot::SetNetSettings(const TControllerDict& Data) {
    FNet->Open(0);
    for (const auto& [key, r] : Data) {
        const size_t bs = r.Adapter.find('\\');
        if (bs == std::string::npos) continue;
        const std::string local = r.Adapter.substr(0, bs);
        const std::string device = r.Adapter.substr(bs + 1);
        if (device.empty()) continue;
        std::array<uint8_t, 42> packet{};
        int length = 0;
        if (!BuildNetSettings(r, packet, length)) continue;
        uint32_t a = 0;
        int sent;
        if (local.empty()) {
            // The address is only checked to be dotted IPv4; SendBuf still receives it as text.
            if (!DottedIpToNet(device, a)) {
                DoLog("Настройки для " + r.Sid + " не отправлены: неверный адрес устройства \"" + device + "\"");
                continue;
            }
            sent = FNet->SendBuf(device, KvDevicePort, packet.data(), length);
        } else {
            if (!DottedIpToNet(local, a)) {
                DoLog("Настройки для " + r.Sid + " не отправлены: неверный адрес интерфейса \"" + local + "\"");
                continue;
            }
            sent = FNet->SendBuf("255.255.255.255", KvDevicePort, packet.data(), length, local);
        }
        // Any SendBuf result other than 1 is logged as a failed send for that device.
        if (sent != 1) DoLog("Ощибка отправки данных для " + device);
    }
    FNet->Close();
    return false;
}
