// The engine object and the LAN discovery of converters.
#include "KvControllerBoot.h"
#include "KvControllerBootCntrThreads.h"

#include <algorithm>
#include <chrono>

TKvControllerBoot::TKvControllerBoot()
    : FNet(std::make_unique<TNetClient>()), FArrHex(std::make_unique<TArrHex>()) {
    // A zeroed buffer with FEndHex 0 means no controller image is held yet.
    FArrHex->fill(0);
    FNet->Open(0);
    // The CAN receive time-out starts from the timing table and is kept per engine.
    FIpTxRxTimeOut = BootTiming().CanTimeOutMs;
    FlastNNudp = 0;
    FEndHex = 0;
    FNeedLog = false;
    FConQual = 3;
}

TKvControllerBoot::~TKvControllerBoot() {
    if (FNet) FNet->Close();
}

bool TKvControllerBoot::StopRequested() const { return BootStopRequested() || FAbort.load(); }

bool TKvControllerBoot::CutShort() const { return BootWorkerTerminated() || FAbort.load(); }

void TKvControllerBoot::DoLog(const std::string& Text) {
    if (FLogProc) FLogProc(Text);
}

void TKvControllerBoot::DoIdle() {
    if (FIdleProc) FIdleProc();
}

void TKvControllerBoot::DoProgress(int cnt, const std::string& Text, int total) {
    if (FSetPrgProc) FSetPrgProc(cnt, Text, total);
}

// The addition wraps modulo 256, e.g. 200 + 100 gives 44. A valid discovery answer sums to 0.
uint8_t TKvControllerBoot::ByteSum(const uint8_t* b, int n) {
    uint8_t s = 0;
    for (int i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
    return s;
}

static std::string Dotted(const uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

void TKvControllerBoot::ParseLanAnswer(const uint8_t* b, int n, TControllerData& r) {
    r.Ip = Dotted(b + 0);
    r.MASK = Dotted(b + 4);
    r.GW = Dotted(b + 8);
    // The port is little-endian, e.g. b[16]=0x89, b[17]=0x13 gives 137 + 256*19 = 5001.
    r.Port = std::to_string(b[16] + 256 * b[17]);
    // The serial bytes are printed from 23 down to 18, so the last text group is byte 18.
    r.Sid = HexByte(b[23]) + "-" + HexByte(b[22]) + "-" + HexByte(b[21]) + "-" + HexByte(b[20]) + "-" +
            HexByte(b[19]) + "-" + HexByte(b[18]);
    r.Hw = std::to_string(b[25]);
    r.Fw = std::to_string(b[26]) + "." + std::to_string(b[27]);
    r.IsConv = true;
    // Only the 46-byte form carries the four further addresses. A 30-byte answer leaves IP1..IP4
    // as they were in r.
    if (n == 46) {
        r.IP1 = Dotted(b + 28);
        r.IP2 = Dotted(b + 32);
        r.IP3 = Dotted(b + 36);
        r.IP4 = Dotted(b + 40);
    }
}

std::string TKvControllerBoot::LanAnswerKey(const uint8_t* b) {
    // These are the last three serial groups of the Sid text without dashes, e.g. b[20]=0x0A,
    // b[19]=0x1B, b[18]=0x2C gives "0A1B2C".
    return HexByte(b[20]) + HexByte(b[19]) + HexByte(b[18]);
}

bool TKvControllerBoot::ValidLanAnswer(const uint8_t* b, int n) {
    return (n == 30 || n == 46) && ByteSum(b, n) == 0;
}

namespace {
const uint8_t kDiscoveryRequest[2] = {0x4B, 0x56}; // "KV"
} // namespace

bool TKvControllerBoot::GetDataFromLan(TControllerDict& Data) {
    using clock = std::chrono::steady_clock;
    const TBootTiming t = BootTiming();
    // StopAll is cleared so a stop from an earlier operation does not end this search.
    StopAll = false;
    FNet->Open(0);
    const std::vector<std::string> addrs = TNetClient::GetLocalAddress();
    const int N = static_cast<int>(addrs.size());
    try {
        for (int i = 0; i < N && !StopAll; ++i) {
            const std::string& A = addrs[static_cast<size_t>(i)];
            DoProgress(i + 1, "Ищем на интерфейсе: " + A, N);
            // The request is sent from interface A to the broadcast address. Any result but 1
            // skips this interface.
            if (FNet->SendBuf("255.255.255.255", KvDevicePort, kDiscoveryRequest, 2, A) != 1) {
                if (FNeedLog) DoLog("Ошибка отправки запроса с интерфейса " + A);
                continue; // no answers from this address; the search goes on
            }
            // Each interface gets its own LanWaitMs window. Reads are sliced to at most LanReadMs
            // so StopAll and the idle callback are seen during the wait.
            const auto end = clock::now() + std::chrono::milliseconds(t.LanWaitMs);
            while (!StopAll) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
                if (left <= 0) break;
                uint8_t buf[kRxBufLen];
                std::string from;
                const int n = FNet->ReadBuf(buf, kRxBufLen, static_cast<int>(std::min<long long>(left, t.LanReadMs)), &from);
                DoIdle();
                if (n <= 0) continue;
                if (!ValidLanAnswer(buf, n)) {
                    if (FNeedLog) DoLog("Неверный ответ от " + from + ", длина " + std::to_string(n));
                    continue;
                }
                TControllerData r;
                ParseLanAnswer(buf, n, r);
                // The Adapter is "interface\device IP". It later routes a settings packet through
                // the interface that saw the device.
                r.Adapter = A + "\\" + r.Ip;
                // A second answer with the same key replaces the first, so each device keeps one
                // entry.
                Data[LanAnswerKey(buf)] = r;
            }
        }
    } catch (const std::exception& e) {
        // An exception ends the whole search, not just this interface. The transport is still
        // closed and true returned.
        DoLog(std::string("Ошибка приема данных: ") + e.what());
    }
    FNet->Close();
    DoProgress(0, "", 0);
    return true;
}

bool TKvControllerBoot::GetDataFromIP(const std::string& Ip, TControllerDict& Data) {
    const TBootTiming t = BootTiming();
    StopAll = false;
    FNet->Open(0);
    try {
        // This is a unicast to one address with no local interface chosen.
        if (FNet->SendBuf(Ip, KvDevicePort, kDiscoveryRequest, 2) != 1) {
            DoLog("Ощибка отправки данных для " + Ip);
        } else {
            for (;;) {
                uint8_t buf[kRxBufLen];
                std::string from;
                const int n = FNet->ReadBuf(buf, kRxBufLen, t.IpWaitMs, &from);
                // Each read waits up to IpWaitMs afresh, so stray datagrams extend the total wait.
                if (n == 0) break;                 // time-out
                if (n != 30 && n != 46) continue;  // other lengths: wait again
                if (ValidLanAnswer(buf, n)) {
                    TControllerData r;
                    ParseLanAnswer(buf, n, r);
                    // The interface part of Adapter is empty because no local address was chosen.
                    r.Adapter = "\\" + r.Ip;
                    Data[LanAnswerKey(buf)] = r;
                } else if (FNeedLog) {
                    DoLog("Неверная контрольная сумма ответа от " + from);
                }
                // Only the first 30- or 46-byte answer is considered, whether its checksum is good
                // or not.
                break;
            }
        }
    } catch (const std::exception& e) {
        DoLog(std::string("Ошибка приема данных: ") + e.what());
    }
    FNet->Close();
    return true;
}
