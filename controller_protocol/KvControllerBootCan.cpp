// CAN frames carried in UDP datagrams: the command exchange with its resend
// rules, the answer decoder, the bus enumeration, the controller query and
// the reboot.
#include "KvControllerBoot.h"
#include "KvControllerBootCntrThreads.h"

#include "ServerTexts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {
constexpr long long kStopSliceMs = 50; // how often a long receive looks at a stop

// TContrdata text fields are kept to at most 20 characters.
std::string Cut20(std::string s) {
    if (s.size() > 20) s.resize(20);
    return s;
}
} // namespace

// The counter wraps from 65535 to 1, e.g. 65534 → 65535 → 1, so 0 is never sent.
uint16_t TKvControllerBoot::NextSeqNum() {
    if (FlastNNudp == 65535) FlastNNudp = 0;
    ++FlastNNudp;
    return FlastNNudp;
}

TCanFrame TKvControllerBoot::BuildCanFrame(uint8_t BusAdr, uint8_t type, const uint8_t* data, uint8_t len,
                                           uint8_t cmd, bool extended) {
    TCanFrame f;
    f.Extended = extended;
    if (!extended) {
        // Standard frame, e.g. type 3, cmd 0 gives id 0x300.
        f.Id = static_cast<uint32_t>(type) * 256u + cmd;
        f.Dlc = len;
        for (uint8_t i = 0; i < len && i < 8; ++i) f.Data[i] = data[i];
        return f;
    }
    // Extended identifier: type from bit 26, BusAdr in bits 18..25, HostAdr in bits 8..15, cmd in
    // bits 0..7. DecodeCanAnswer reads answers by the same layout.
    f.Id = (static_cast<uint32_t>(type) << 26) + (static_cast<uint32_t>(BusAdr) << 18) +
           (static_cast<uint32_t>(HostAdr) << 8) + cmd;
    // Data is shifted one byte to leave byte 0 for the checksum, so at most 7 data bytes fit.
    if (data != nullptr && len > 0) {
        f.Dlc = static_cast<uint8_t>(len + 1);
        for (uint8_t i = 0; i < len && i < 7; ++i) f.Data[i + 1] = data[i];
    } else {
        f.Dlc = 1;
    }
    // Byte 0 makes BusAdr + HostAdr + cmd + data bytes + byte 0 equal 0 modulo 256, e.g. a partial
    // sum of 0x34 gives 0xCC.
    uint8_t sum = static_cast<uint8_t>(BusAdr + HostAdr + cmd);
    for (uint8_t i = 1; i < f.Dlc; ++i) sum = static_cast<uint8_t>(sum + f.Data[i]);
    f.Data[0] = static_cast<uint8_t>(0 - sum);
    return f;
}

// Layout: sequence number in bytes 0..1 and id in bytes 4..7, both little-endian; DLC in byte 2;
// format in byte 3; data in bytes 8..15. Unused bytes are zero.
void TKvControllerBoot::PackCanFrame(uint16_t nn, const TCanFrame& frame, uint8_t (&datagram)[16]) {
    std::memset(datagram, 0, sizeof datagram);
    datagram[0] = static_cast<uint8_t>(nn & 0xFF);
    datagram[1] = static_cast<uint8_t>(nn >> 8);
    datagram[2] = frame.Dlc;
    datagram[3] = frame.Extended ? 0x80 : 0x00;
    datagram[4] = static_cast<uint8_t>(frame.Id & 0xFF);
    datagram[5] = static_cast<uint8_t>((frame.Id >> 8) & 0xFF);
    datagram[6] = static_cast<uint8_t>((frame.Id >> 16) & 0xFF);
    datagram[7] = static_cast<uint8_t>((frame.Id >> 24) & 0xFF);
    for (int i = 0; i < frame.Dlc && i < 8; ++i) datagram[8 + i] = frame.Data[static_cast<size_t>(i)];
}

bool TKvControllerBoot::SendCanCmd(const std::string& Ip, uint8_t BusAdr, uint8_t type, const uint8_t* data,
                                   uint8_t len, uint8_t cmd, bool extended, TCanReply& reply) {
    const TBootTiming t = BootTiming();
    reply.fill(0);
    // Bad lengths are refused before anything is sent. The extended limit is 7 because data byte 0
    // holds the checksum.
    if ((extended && len > 7) || (!extended && len > 8) || (len > 0 && data == nullptr)) {
        DoLog("Неверная длина данных команды " + std::to_string(cmd) + " для " + Ip);
        return false;
    }
    // Only the converter the request goes to may answer it.
    uint32_t peer = 0;
    if (!TNetClient::ResolveIPv4(Ip, peer)) {
        DoLog("Ощибка отправки данных для " + Ip);
        return false;
    }
    // RecvCanAnswer accepts only datagrams from this address for the whole exchange.
    FCanPeerAddr = peer;

    const TCanFrame frame = BuildCanFrame(BusAdr, type, data, len, cmd, extended);
    uint8_t dg[16];
    // One sequence number per command. Every resend repeats the same datagram, so an
    // acknowledgement of any send matches FlastNNudp.
    PackCanFrame(NextSeqNum(), frame, dg);

    const std::string peerText = NetToDottedIp(peer);
    int sends = 0;
    bool done = false, ackSeen = false, ansSeen = false;
    try {
        for (;;) {
            if (StopRequested()) { // a stop request sends nothing more
                if (FNeedLog) DoLog("Операция прервана");
                // Setting sends to the maximum makes the final check judge the stop as if every
                // send had been used.
                sends = t.CanMaxSends;
                break;
            }
            if (FNet->SendBuf(peerText, KvDevicePort, dg, 16) != 1) {
                DoLog("Ощибка отправки данных для " + Ip);
                return false;
            }
            ++sends;
            // The flags are reset per send so that each send is judged on its own replies.
            ackSeen = ansSeen = false;
            reply.fill(0);
            for (;;) {
                const int r = RecvCanAnswer(BusAdr, reply);
                // For the enumeration broadcast, the first receive completes the command whatever
                // it returns, because any number of controllers may answer.
                if (type == 3 && cmd == 0 && len == 0) done = true;
                // Type 7 commands other than 0x14 and 0x15 need only the acknowledgement.
                if (type == 7 && r == 4 && cmd != 0x14 && cmd != 0x15) done = true;
                if (r == 0) break;
                if (r == 4) ackSeen = true;
                if (r == 16) ansSeen = true;
                // A nonzero r always sets one flag, so the loop waits until both ack and answer
                // arrive, in either order, or until done.
                if (ackSeen == ansSeen || done) break;
            }
            // The reboot (0x21) is sent only once, as a reset controller may not answer.
            if (sends >= t.CanMaxSends || done || (ackSeen && ansSeen) || cmd == 0x21) break;
        }
    } catch (const std::exception& e) {
        DoLog(std::string("Ошибка приема данных: ") + e.what());
        // FNetFault tells GetControllers to keep the caller's old data.
        FNetFault = true;
        return false;
    }
    // For example, a command answered on its third send succeeds only if CanOkSends is at least 3.
    if (sends <= t.CanOkSends) return true;
    if (FNeedLog) DoLog("NerrUdp > NerrUdpConst");
    return false;
}

int TKvControllerBoot::RecvCanAnswer(uint8_t BusAdr, TCanReply& reply) {
    using clock = std::chrono::steady_clock;
    // Both flags persist across all datagrams of this call.
    bool collecting = false, again = false;
    for (;;) {
        if (StopRequested()) return 0;
        // One wait of FIpTxRxTimeOut; datagrams of other hosts are dropped
        // without extending it. The converter may answer from any port of its
        // address; the sequence number tells our acknowledgement apart.
        const auto deadline = clock::now() + std::chrono::milliseconds(FIpTxRxTimeOut);
        uint8_t b[kRxBufLen];
        int n = 0;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            // Waits in slices so that a stop request ends a long wait at once.
            const long long slice = std::min<long long>(left > 0 ? left : 0, kStopSliceMs);
            std::string fromIp;
            int fromPort = 0;
            // A slice of 0 makes one last non-waiting read once the deadline has passed.
            n = FNet->ReadBuf(b, kRxBufLen, static_cast<int>(slice), &fromIp, &fromPort);
            DoIdle();
            if (n == 0) {
                // With time left and no stop, the wait continues into the next slice.
                if (left > slice && !StopRequested()) continue;
                if (StopRequested()) return 0;
                break;
            }
            uint32_t from = 0;
            // Only the address is compared; the source port is not.
            if (DottedIpToNet(fromIp, from) && from == FCanPeerAddr) break;
            if (FNeedLog) DoLog("Чужой пакет от " + fromIp + ":" + std::to_string(fromPort));
            if (StopRequested()) return 0;
            // -1 marks a foreign datagram. Once the deadline has passed, it becomes a time-out
            // below.
            n = -1;
            if (left <= 0) break;
        }
        if (n < 0) n = 0; // only foreign datagrams until the time-out
        // The reply is cleared before each answer is decoded, so only the last answer's values
        // remain.
        if (n == 0 || n == 16) reply.fill(0);
        if (n == 0) return 0;
        // Other lengths restart the wait with a fresh deadline.
        if (n != 4 && n != 16) {
            again = true;
            continue;
        }
        if (n == 4) {
            const uint16_t seq = static_cast<uint16_t>(b[0] | (b[1] << 8));
            // An acknowledgement carries the last sent sequence number and 1 in byte 2.
            if (seq == FlastNNudp && b[2] == 1) {
                // While enumeration answers are being collected, an acknowledgement does not end
                // the call; reading goes on until the time-out.
                if (collecting) continue;
                return 4;
            }
            if (FNeedLog) DoLog("Ош SzUdp = 4 " + std::to_string(FlastNNudp) + " " + std::to_string(seq));
            // A second mismatched acknowledgement in the same call gives up with 0.
            if (again) return 0;
            again = true;
            continue;
        }
        // Standard-format datagrams are not decoded.
        if (b[3] != 0x80) {
            again = true;
        } else {
            reply[3] = b[4];
            DecodeCanAnswer(b, BusAdr, reply, collecting, again);
        }
        // Because collecting is never cleared, an enumeration call always ends in a time-out (0)
        // after the last answer.
        if (collecting || again) continue;
        return 16;
    }
}

void TKvControllerBoot::DecodeCanAnswer(const uint8_t* d, uint8_t BusAdr, TCanReply& reply, bool& collecting,
                                        bool& again) {
    // The identifier is read back little-endian, as PackCanFrame lays it out.
    const uint32_t id = static_cast<uint32_t>(d[4]) | (static_cast<uint32_t>(d[5]) << 8) |
                        (static_cast<uint32_t>(d[6]) << 16) | (static_cast<uint32_t>(d[7]) << 24);
    const uint32_t type = id >> 26;
    const uint8_t adr = static_cast<uint8_t>((id >> 18) & 0xFF);
    const uint8_t value = static_cast<uint8_t>((id >> 8) & 0xFF);
    const uint8_t cmd = static_cast<uint8_t>(id & 0xFF);
    const uint8_t* data = d + 8;

    if (type == 3) {
        // Type 3 answers use bits 16..17 as a sub-kind.
        const uint32_t sub = (id >> 16) & 0x3;
        reply[0] = 3;
        switch (sub) {
        case 0:
            // Sub-kind 0 gives serial bytes 3..5 of one controller and appends it. A repeated
            // answer is appended again.
            FContr_data.Sid[3] = adr;
            FContr_data.Sid[4] = value;
            FContr_data.Sid[5] = cmd;
            FContr_SidList.push_back(FContr_data.Sid);
            collecting = true;
            break;
        // Sub-kind 1 gives serial bytes 0..2.
        case 1:
            FContr_data.Sid[0] = adr;
            FContr_data.Sid[1] = value;
            FContr_data.Sid[2] = cmd;
            reply[1] = 1;
            break;
        // Sub-kind 2 gives access-point type, firmware version and bus address.
        case 2:
            FContr_data.TypeAp = Cut20(AccessPointTypeText(value));
            FContr_data.VerFw = Cut20(std::to_string(data[1]) + "." + std::to_string(data[2]));
            FContr_data.BusAdr = adr;
            reply[1] = 2;
            break;
        default:
            break;
        }
        return;
    }
    if (type == 6 || type == 7) {
        // An answer from another bus address is skipped and the wait restarts.
        if (adr != BusAdr) {
            again = true;
            return;
        }
        if (type == 6) {
            reply[0] = 6;
            // Command 3 gives the hardware code and the full serial from data bytes 1..6.
            if (cmd == 3) {
                FContr_data.TypeCntr = Cut20(std::to_string(value));
                for (int i = 0; i < 6; ++i) FContr_data.Sid[static_cast<size_t>(i)] = data[1 + i];
                reply[1] = 3;
            } else if (cmd == 4) {
                FContr_data.BusAdr = value;
                FContr_data.TypeAp = Cut20(AccessPointTypeText(data[1]));
                FContr_data.VerFw = Cut20(std::to_string(data[5]) + "." + std::to_string(data[6]));
                reply[1] = 4;
            } else if (cmd == 0x1F) {
                reply[2] = value;
                reply[1] = 0x1F;
            }
        } else if (cmd == 0x1F) {
            reply[0] = 7;
            reply[1] = 0x1F;
        }
        return;
    }
    again = true;
}

bool TKvControllerBoot::GetControllers(TControllerDict& Data) {
    FNet->Open(0);
    DoProgress(1, "", static_cast<int>(Data.size()));
    TControllerDict R;
    FNetFault = false;
    int count = 0;
    for (const auto& [K, conv] : Data) {
        ++count;
        DoProgress(count, "", -1);
        FContr_SidList.clear();
        TCanReply reply{};
        // Enumeration goes to bus address 0 of each converter. Its sub-kind 0 answers fill
        // FContr_SidList.
        SendCanCmd(conv.Ip, 0, 3, nullptr, 0, 0, false, reply);
        // A copy is iterated because the type 3 queries below may append to FContr_SidList.
        const std::vector<TContrSid> sids = FContr_SidList;
        for (const TContrSid& S : sids) {
            FContr_data = TContrdata{};
            // The query carries serial bytes 5, 4, 3 in that order, then zeros.
            const uint8_t q[6] = {S[5], S[4], S[3], 0, 0, 0};
            SendCanCmd(conv.Ip, 0, 3, q, 6, 0, false, reply);
            // FContr_data is reset before each query, so a bus address of 0 means no sub-kind 2
            // answer arrived.
            if (FContr_data.BusAdr == 0) {
                if (FNeedLog)
                    DoLog("Контроллер " + HexByte(S[3]) + "-" + HexByte(S[4]) + "-" + HexByte(S[5]) +
                          " не сообщил адрес на шине");
                continue;
            }
            const std::string key = HexByte(S[3]) + HexByte(S[4]) + HexByte(S[5]);
            TControllerData r;
            r.Ip = conv.Ip;
            r.BusAdr = std::to_string(FContr_data.BusAdr);
            r.Sid = "00-03-FF-" + HexByte(S[3]) + "-" + HexByte(S[4]) + "-" + HexByte(S[5]);
            // The controller is marked as the converter itself when the converter's discovery key
            // equals this serial tail.
            r.IsConv = (K == key);
            r.TypeAp = FContr_data.TypeAp;
            r.Fw = FContr_data.VerFw;
            r.Hw = FContr_data.TypeCntr;
            R[key] = r;
        }
    }
    // After a socket error the caller keeps what it had.
    if (!FNetFault) Data = std::move(R);
    FNet->Close();
    return true;
}

bool TKvControllerBoot::GetControllersInfo(TControllerDict& Data) {
    StopAll = false;
    DoProgress(0, "", static_cast<int>(Data.size()));
    FNet->Open(0);
    int count = 0;
    for (auto& [K, E] : Data) {
        ++count;
        DoProgress(count, "", -1);
        FContr_data = TContrdata{};
        uint8_t busAdr = 0;
        // BusAdrFromText converts the cell text to a byte; a failed parse skips the entry.
        if (!BusAdrFromText(E.BusAdr, busAdr)) {
            // The bus address may be the server's text of any length.
            DoLog("Неверный адрес контроллера на шине \"" + kv::soapclient::ShownServerText(E.BusAdr) + "\" для " + E.Ip);
            continue;
        }
        TCanReply reply{};
        // Command 4 fills bus address, type and firmware; command 3 fills hardware code and
        // serial. If either fails, the entry is left wholly unchanged.
        if (!SendCanCmd(E.Ip, busAdr, 6, nullptr, 0, 4, true, reply)) continue;
        if (!SendCanCmd(E.Ip, busAdr, 6, nullptr, 0, 3, true, reply)) continue;
        const TContrSid& s = FContr_data.Sid;
        E.Hw = FContr_data.TypeCntr;
        // The serial text uses bytes 2, 1, 0 under a fixed prefix.
        E.Sid = "00-03-FF-" + HexByte(s[2]) + "-" + HexByte(s[1]) + "-" + HexByte(s[0]);
        E.TypeAp = FContr_data.TypeAp;
        E.Fw = FContr_data.VerFw;
        // IsConv is only ever set to true here, never cleared.
        if (E.ConvId == HexByte(s[2]) + HexByte(s[1]) + HexByte(s[0])) E.IsConv = true;
    }
    DoProgress(0, "", 0);
    FNet->Close();
    return true;
}

bool TKvControllerBoot::ContrReboot(const std::string& Ip, int BusAdr, uint8_t channel) {
    StopAll = false;
    FNet->Open(0);
    if (BusAdr < 0 || BusAdr > 255) {
        DoLog("Неверный адрес контроллера на шине " + std::to_string(BusAdr) + " для " + Ip);
        return false;
    }
    // The channel is the only data byte: 1..4 for a power channel, 255 for the controller.
    const uint8_t data[1] = {channel};
    TCanReply reply{};
    SendCanCmd(Ip, static_cast<uint8_t>(BusAdr), 1, data, 1, 0x21, true, reply);
    return false;
}

bool TKvControllerBoot::ContrReboot(const std::string& Ip, const std::string& BusAdr, uint8_t channel) {
    uint8_t adr = 0;
    if (!BusAdrFromText(BusAdr, adr)) {
        // StopAll is reset on this path too, as the integer overload does.
        StopAll = false;
        DoLog("Неверный адрес контроллера на шине \"" + kv::soapclient::ShownServerText(BusAdr) + "\" для " + Ip);
        return false;
    }
    return ContrReboot(Ip, static_cast<int>(adr), channel);
}
