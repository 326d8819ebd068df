// Reader-bus tunnel: reader frames with CRC-8 inside 40-byte datagrams to a
// LAN controller, the reader identity, and the reader firmware through the
// reader's boot loader.
#include "KvControllerBoot.h"
#include "KvControllerBootCntrThreads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

namespace {
// Byte 0 of a datagram going to the controller: kTunnel carries a reader frame, and kClosing ends
// the exchange after the identity read.
constexpr uint8_t kTunnel = 0xAA;
constexpr uint8_t kClosing = 0xAB;
constexpr uint8_t kRdrIdentity = 0x0F;
constexpr uint8_t kRdrEnterBoot = 0x0D;
constexpr uint8_t kRdrBlock = 0x0B;
constexpr uint8_t kRdrResume = 0x0C;
constexpr uint8_t kRdrToApp = 0x0E;
// Set in byte 0 of a reader answer frame when byte 2 holds an error code rather than a result.
constexpr uint8_t kErrorBit = 0x80;
constexpr uint8_t kAck = 6;
// Payload byte of the answer to kRdrResume that confirms the reader has resumed taking blocks.
constexpr uint8_t kResumed = 11;
constexpr int kRdrBlockSize = 32;
// A datagram is 40 bytes: marker, channel, and at most 38 frame bytes. A full block frame is 32 +
// 6 = 38 bytes.
constexpr int kMaxTunnelFrame = 38;           // bytes 2..39 of the datagram
// Block numbers go out as two bytes, so the image can hold at most 65536 × 32 = 2097152 bytes.
constexpr size_t kMaxRdrImage = 65536u * kRdrBlockSize; // block numbers are 16 bits

// A frame without payload: command, 0, CRC.
int EmptyFrame(TRBusOverLanBuf& b, uint8_t cmd) {
    // Clearing the whole buffer keeps bytes from the previous frame out of the datagram.
    b.fill(0);
    b[0] = cmd;
    b[1] = 0;
    b[2] = TKvControllerBoot::RdrCheckCRC(b, 2, 0);
    return 3;
}

// Acknowledgement of the boot-loader entry and of the return to the application.
bool IsAck(const TRBusOverLanBuf& rx) {
    // An answer frame with no error bit, length 1 and payload byte kAck.
    return (rx[0] & kErrorBit) == 0 && rx[1] == 1 && rx[2] == kAck;
}

// Outcome of one reader update, kept for the channel loop of the firmware write.
enum class TRdrOutcome { NoImage, NoBoot, Done, Stopped, Failed, Refused };
// Thread-local, so the channel loop in ContrFwUpdate reads the outcome written by its own call to
// RdrUpdateFw on the same thread.
thread_local TRdrOutcome tLastRdrOutcome = TRdrOutcome::NoImage;

} // namespace

// Shifts the data byte in from its lowest bit first and XORs in 0x8C whenever the low bits of crc
// and data differ. Worked example: RdrUpdCRC(1, 0) runs through 0x8C, 0x46, 0x23, 0x9D, 0xC2,
// 0x61, 0xBC and ends at 0x5E.
uint8_t TKvControllerBoot::RdrUpdCRC(uint8_t C, uint8_t oldCRC) {
    uint8_t crc = oldCRC;
    for (int i = 0; i < 8; ++i) {
        const bool mix = ((crc ^ C) & 0x01) != 0;
        crc = static_cast<uint8_t>(crc >> 1);
        if (mix) crc ^= 0x8C;
        C = static_cast<uint8_t>(C >> 1);
    }
    return crc;
}

// Covers ar[pos] through ar[len - 1], so len is an end index, not a count. For a 32-byte block,
// (tx, 36, 2) covers bytes 2..35, and (tx, 37, 0) covers bytes 0..36, including the first CRC. An
// empty range gives 0.
uint8_t TKvControllerBoot::RdrCheckCRC(const TRBusOverLanBuf& ar, int len, int pos) {
    uint8_t crc = 0;
    if (pos < 0) pos = 0;
    if (len > static_cast<int>(ar.size())) len = static_cast<int>(ar.size());
    for (int i = pos; i <= len - 1; ++i) crc = RdrUpdCRC(ar[static_cast<size_t>(i)], crc);
    return crc;
}

namespace {
// Sleeps ms, in short slices, or less once stop says so.
void RdrPause(int ms, const std::function<bool()>& stop) {
    using clock = std::chrono::steady_clock;
    // With ms ≤ 0, or with stop already true, this returns without sleeping.
    const auto end = clock::now() + std::chrono::milliseconds(ms);
    while (!stop()) {
        const auto now = clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
}

// The identity's top byte selects the model text, and bytes 1 and 0 are printed as the firmware
// version "major.minor". For example, 0x0A000203 gives the model text for 10 followed by " |
// fw:2.3".
std::string RdrTypeText(uint32_t identity) {
    std::string model;
    switch (identity >> 24) {
    case 0:
    case 14: model = "TRM317-EH"; break;
    case 10: model = "T64-EHT"; break;
    case 11: model = "T64-MF"; break;
    case 12: model = "Trm528-EH (Key)"; break;
    case 13: model = "TRM528-MF (Key)"; break;
    case 15: model = "T52-Multi"; break;
    case 16: model = "T3-USB Multi"; break;
    case 17: model = "T3-USB Multi Prof"; break;
    default: model = "Неизв."; break;
    }
    return model + " | fw:" + std::to_string((identity >> 8) & 0xFF) + "." + std::to_string(identity & 0xFF);
}

// Only the controller we talk to may answer: datagrams from any other address
// are skipped and the wait goes on for the time that is left. The controller
// may answer from any port of its address.
// The wait ends early, without an answer, once cut says so.
int RdrRecvFrom(TNetClient& net, const std::string& Ip, uint8_t* buf, int BufLen, int TimeOutMs,
                const std::function<bool()>& cut, const std::function<void()>& idle) {
    using clock = std::chrono::steady_clock;
    // The wait is cut into slices of at most 50 ms so that cut is checked and idle runs between
    // them, even while datagrams keep arriving.
    constexpr long long kSliceMs = 50;
    uint32_t want = 0;
    const bool known = TNetClient::ResolveIPv4(Ip, want);
    // ReadBuf reports the sender as dotted text, so the wanted address is turned into the same
    // form. If it cannot be resolved, the raw Ip text is compared as it stands.
    const std::string wantText = known ? NetToDottedIp(want) : Ip;
    const auto end = clock::now() + std::chrono::milliseconds(TimeOutMs);
    for (;;) {
        if (cut()) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left <= 0) return 0;
        std::string from;
        // ReadBuf can throw ENetError; it is not caught here and passes up to the caller's try
        // block.
        const int n = net.ReadBuf(buf, BufLen, static_cast<int>(std::min<long long>(left, kSliceMs)), &from);
        idle();
        if (n == 0) continue;
        if (from == wantText) return n;
    }
}

} // namespace

// Sends one reader frame through the controller on channel RbChan and waits for the answer from
// that controller. It returns the answer frame's length, or -1 when no answer arrives within
// RdrAnswerMs or the wait is cut short.
int TKvControllerBoot::LanReadWrite(const std::string& Ip, uint8_t RbChan, const TRBusOverLanBuf& bfTx, int TxN,
                                    TRBusOverLanBuf& bfRx) {
    const TBootTiming t = BootTiming();
    uint8_t dg[40] = {};
    dg[0] = kTunnel;
    dg[1] = RbChan;
    if (TxN < 0) TxN = 0;
    if (TxN > kMaxTunnelFrame) TxN = kMaxTunnelFrame;
    std::memcpy(dg + 2, bfTx.data(), static_cast<size_t>(TxN));
    // Each exchange waits three times, before the send, after it and after the answer, and each
    // wait is cut short by CutShort. For example, FConQual 3 gives waits of 2 × RdrPauseUnitMs
    // each.
    const int pause = (5 - FConQual) * t.RdrPauseUnitMs;
    const auto cut = [this] { return CutShort(); };
    const auto idle = [this] { DoIdle(); };

    RdrPause(pause, cut);
    FNet->SendBuf(Ip, KvDevicePort, dg, 40);
    RdrPause(pause, cut);
    uint8_t rx[40] = {};
    const int n = RdrRecvFrom(*FNet, Ip, rx, 40, t.RdrAnswerMs, cut, idle);
    RdrPause(pause, cut);
    if (n == 0) {
        if (FNeedLog) DoLog("Не получен вовремя ответ");
        return -1;
    }
    bfRx.fill(0);
    std::memcpy(bfRx.data(), rx + 2, 36);
    // bfRx holds datagram bytes 2..37. The result is the payload length plus command, length and
    // CRC bytes plus 1: a payload of 3 gives 7, the length every block answer must have, and an
    // empty payload gives 3.
    return bfRx[1] != 0 ? bfRx[1] + 4 : 3;
}

// Reads the reader identity through the tunnel in up to three attempts, then closes the exchange.
// It fills ReadersData only on success. A receive error is logged and gives false.
bool TKvControllerBoot::GetRdrData(const std::string& Ip, uint8_t RbusChan, std::string& ReadersData) {
    const TBootTiming t = BootTiming();
    FNet->Open(0);
    uint8_t dg[40] = {};
    dg[0] = kTunnel;
    dg[1] = RbusChan;
    dg[2] = kRdrIdentity;
    dg[3] = 0;
    // The CRC covers frame bytes 0..1, i.e. the command and the zero length, as EmptyFrame
    // computes it.
    dg[4] = RdrUpdCRC(dg[3], RdrUpdCRC(dg[2], 0));
    const auto cut = [this] { return CutShort(); };
    const auto idle = [this] { DoIdle(); };
    try {
        // CutShort ends the attempts; a time-out or an answer that is not an identity answer uses
        // up one attempt.
        for (int attempt = 0; attempt < 3 && !CutShort(); ++attempt) {
            FNet->SendBuf(Ip, KvDevicePort, dg, 40);
            uint8_t rx[40] = {};
            const int n = RdrRecvFrom(*FNet, Ip, rx, 40, t.RdrIdAnswerMs, cut, idle);
            if (n == 0) {
                if (FNeedLog) DoLog("Нет ответа по UDP, повторяю");
                continue;
            }
            if (rx[2] != kRdrIdentity) {
                if (FNeedLog) DoLog("Ошибка выполнения команды, повторяю");
                continue;
            }
            // Frame bytes 6..9 of the answer, read low byte first.
            const uint32_t id = uint32_t(rx[8]) | (uint32_t(rx[9]) << 8) | (uint32_t(rx[10]) << 16) |
                                (uint32_t(rx[11]) << 24);
            ReadersData = RdrTypeText(id);
            // After the closing datagram, one answer is awaited but its content is not looked at.
            // Then a pause follows before true is returned.
            uint8_t closing[40] = {};
            closing[0] = kClosing;
            closing[1] = 0xFF;
            FNet->SendBuf(Ip, KvDevicePort, closing, 40);
            uint8_t ignored[40];
            RdrRecvFrom(*FNet, Ip, ignored, 40, t.RdrIdAnswerMs, cut, idle);
            RdrPause(t.RdrIdClosePauseMs, cut);
            return true;
        }
    } catch (const std::exception& e) {
        DoLog(std::string("! Ошибка приема данных: ") + e.what() + " IP: " + Ip);
    }
    return false;
}

bool TKvControllerBoot::RdrUpdateFw(const std::string& Ip, int BusAdr, uint8_t RbChan) {
    // The outcome goes to tLastRdrOutcome rather than to the return value; the bool result is
    // false on every path.
    tLastRdrOutcome = [&]() -> TRdrOutcome {
        if (!FHasMsRdr || FMsRdr.empty()) return TRdrOutcome::NoImage;
        const TBootTiming t = BootTiming();
        const std::string chan = "_" + std::to_string(RbChan);
        auto status = [&](const std::string& s) { DoLog(BootStatusLine(Ip, BusAdr, chan + s)); };
        auto log = [&](const std::string& s) {
            if (FNeedLog) DoLog(s);
        };
        auto stopped = [&] {
            status("Операция прервана");
            log("! Операция прервана");
        };
        const auto stop = [this] { return StopRequested(); };
        const auto cut = [this] { return CutShort(); };
        const size_t size = FMsRdr.size();
        // A larger image would need block numbers above 65535, which the two number bytes cannot
        // carry.
        if (size > kMaxRdrImage) {
            DoLog("! Файл прошивки считывателя слишком большой: " + std::to_string(size) +
                  " байт, допустимо не более " + std::to_string(kMaxRdrImage) + " байт");
            status("Завершено c ошибкой");
            return TRdrOutcome::Refused;
        }

        FNet->Open(0);
        // Rounds up: an image of 100 bytes gives a step of 10.
        const size_t step = (size + 9) / 10;
        TRBusOverLanBuf tx{};
        TRBusOverLanBuf rx{};
        TRdrOutcome outcome = TRdrOutcome::Failed;
        bool statusWritten = false; // a failure status is already in the cell

        try {
            // 1. Boot loader.
            bool inBoot = false;
            // Up to three tries, with RdrRetryPauseMs between them. A stop is honoured before each
            // send. An answer with the error bit set, or no answer, simply uses up a try.
            for (int attempt = 0; attempt < 3 && !inBoot; ++attempt) {
                if (attempt > 0) RdrPause(t.RdrRetryPauseMs, stop);
                if (StopRequested()) {
                    stopped();
                    return TRdrOutcome::Stopped;
                }
                const int txn = EmptyFrame(tx, kRdrEnterBoot);
                const int n = LanReadWrite(Ip, RbChan, tx, txn, rx);
                if (n < 0) {
                    log("Повтор команды перехода в Boot");
                } else if (IsAck(rx)) {
                    inBoot = true;
                } else if ((rx[0] & kErrorBit) == 0) {
                    log("Переход в Boot");
                    RdrPause(t.RdrModePauseMs, stop);
                }
            }
            if (!inBoot) {
                log("Ошибка перехода в Boot");
                status("Ошибка перехода в BOOT");
                return TRdrOutcome::NoBoot;
            }
            log("Программа находится в Boot");
            status("BOOT");

            // 2. Blocks of 32 bytes.
            log("Ждите, идет перепрошивка ...");
            size_t k = 0;
            int tries = 0;
            size_t nextMark = 0;
            int percent = 0;
            for (;;) {
                // tries counts sends of the current block since its last error-free 7-byte answer.
                // Three such sends in a row end the loop with the outcome Failed.
                if (tries >= 3) {
                    log("Ошибка передачи блока N " + std::to_string(k));
                    break;
                }
                if (StopRequested()) {
                    stopped();
                    outcome = TRdrOutcome::Stopped;
                    break;
                }
                ++tries;
                // Every block has been taken: the loading is complete. (A block that
                // the reader did not take is sent again, the last one as well.)
                if (k * kRdrBlockSize >= size) {
                    log("Конец загрузки");
                    outcome = TRdrOutcome::Done;
                    break;
                }
                // A 100-byte image has blocks 0..3; block 3 carries L = 100 − 96 = 4 bytes in a
                // 10-byte frame.
                const size_t L = std::min<size_t>(kRdrBlockSize, size - k * kRdrBlockSize);
                tx.fill(0);
                tx[0] = kRdrBlock;
                tx[1] = static_cast<uint8_t>(L + 2);
                tx[2] = static_cast<uint8_t>(k);
                tx[3] = static_cast<uint8_t>(k >> 8);
                std::memcpy(tx.data() + 4, FMsRdr.data() + k * kRdrBlockSize, L);
                // The first CRC covers the block number and the data; the second covers the whole
                // frame including the first CRC.
                tx[4 + L] = RdrCheckCRC(tx, static_cast<int>(4 + L), 2);
                tx[5 + L] = RdrCheckCRC(tx, static_cast<int>(5 + L), 0);
                const int n = LanReadWrite(Ip, RbChan, tx, static_cast<int>(L + 6), rx);
                // Any other length, or -1 for no answer, resends the same block and uses up a try.
                if (n != 7) {
                    log("Неверная длина ответа, повторяю");
                    continue;
                }
                const uint8_t result = rx[2];
                // Codes 1 and 2 end the update at once. The codes 3, 8, 10 and 11 resend the
                // block. Any other code leaves the block loop with the outcome Failed.
                if (rx[0] & kErrorBit) {
                    if (result == 1 || result == 2) {
                        const std::string text = result == 1 ? "ERROR MODEL" : "ERROR DEVICE";
                        log(text);
                        status(text);
                        return TRdrOutcome::Failed;
                    }
                    if (result == 3) { log("ERROR BLOCK GOING IN BOOT"); continue; }
                    if (result == 8) { log("ERROR DECODE BLOCK"); continue; }
                    if (result == 10) { log("ERROR NUM BLOCK " + std::to_string(k)); continue; }
                    if (result == 11) { log("ERROR CS BLOCK"); continue; }
                    status("Неизвестная ошибка");
                    statusWritten = true;
                    break;
                }
                // Only an error-free 7-byte answer resets the count of tries.
                tries = 0;
                // The reader asked for a pause. After RdrResumePauseMs, up to three resume frames
                // are sent until one is answered in 7 bytes with kResumed.
                if (result == 1) {
                    log("Запросил паузу для блока N " + std::to_string(k));
                    RdrPause(t.RdrResumePauseMs, cut);
                    bool resumed = false;
                    bool stopNow = false;
                    for (int i = 0; i < 3 && !resumed; ++i) {
                        if (StopRequested()) {
                            stopNow = true;
                            break;
                        }
                        const int txn = EmptyFrame(tx, kRdrResume);
                        const int m = LanReadWrite(Ip, RbChan, tx, txn, rx);
                        resumed = (m == 7 && rx[2] == kResumed);
                    }
                    if (stopNow) {
                        stopped();
                        outcome = TRdrOutcome::Stopped;
                        break;
                    }
                    if (!resumed) log("Ошибка восстановления после паузы для блока N " + std::to_string(k));
                    // The block number the reader wants next, low byte first, compared modulo
                    // 65536. The same number resends block k, the next number advances, and any
                    // other value leaves the loop with the outcome Failed.
                    const size_t expected = size_t(rx[3]) | (size_t(rx[4]) << 8);
                    if (expected == (k & 0xFFFF)) continue;
                    if (expected != ((k + 1) & 0xFFFF)) {
                        log("Ошибка синхронизации номеров блоков");
                        break;
                    }
                } else if (result == 5) {
                    log("Окончание процесса загрузки");
                    RdrPause(t.RdrRetryPauseMs, cut);
                    // The reader decides when the loading is complete, also before
                    // the last block.
                    outcome = TRdrOutcome::Done;
                    break;
                }
                // Advance to the next block.
                ++k;
                // Progress is reported when the bytes accepted reach the next mark. With size 100
                // and step 10, block 0 gives "0%", block 1 gives "10%", block 2 gives "20%" and
                // block 3 gives "30%".
                const size_t readPos = std::min(size, k * kRdrBlockSize);
                if (readPos >= nextMark) {
                    status(std::to_string(percent) + "%");
                    percent += 10;
                    nextMark += step;
                }
            }

            // 3. Back to the application, also after a failure or a stop, so that
            // the reader is not left in its boot loader.
            for (int attempt = 0; attempt < 2; ++attempt) {
                // A closing window sends the command once and waits for nothing.
                if (attempt > 0 && CutShort()) break;
                if (attempt > 0) RdrPause(t.RdrRetryPauseMs, cut);
                const int txn = EmptyFrame(tx, kRdrToApp);
                const int n = LanReadWrite(Ip, RbChan, tx, txn, rx);
                // The final status depends on the outcome. Stopped already wrote its own status,
                // and Failed writes one only if the block loop did not.
                if (n >= 0 && IsAck(rx)) {
                    log("Программа находится в App");
                    if (outcome == TRdrOutcome::Done) {
                        log("Перепрошивка завершена!");
                        log("------------------------");
                        status("Завершено");
                    } else if (outcome == TRdrOutcome::Failed && !statusWritten) {
                        status("Завершено c ошибкой");
                    }
                    return outcome;
                }
                if (n >= 0 && (rx[0] & kErrorBit) == 0) {
                    log("Переход в App");
                    RdrPause(t.RdrModePauseMs, cut);
                }
            }
            // Without an acknowledgement from the application, even a complete loading is reported
            // as Failed.
            log("Ошибка перехода в App");
            status("");
            return outcome == TRdrOutcome::Done ? TRdrOutcome::Failed : outcome;
        } catch (const std::exception& e) {
            DoLog(std::string("! Ошибка приема данных: ") + e.what() + " IP: " + Ip);
            status("Завершено c ошибкой");
            return TRdrOutcome::Failed;
        }
    }();
    return false;
}

bool TKvControllerBoot::ContrFwUpdate(const std::string& Ip, int BusAdr, const TKvBytes* Ms, bool RbChan0,
                                      bool RbChan1, bool RbChan2) {
    // With no channel chosen, Ms goes to the controller upload and its result is dropped.
    if (!RbChan0 && !RbChan1 && !RbChan2) {
        ContrFwUpdate(Ip, BusAdr, Ms);
        return false;
    }
    const TBootTiming t = BootTiming();
    if (Ms) {
        // Without Ms, the reader image stored by an earlier call is used again.
        FMsRdr = *Ms;
        FHasMsRdr = true;
    }
    const bool chans[3] = {RbChan0, RbChan1, RbChan2};
    const auto stop = [this] { return StopRequested(); };
    for (uint8_t ch = 0; ch < 3; ++ch) {
        if (!chans[ch]) continue;
        // A stop ends the channel loop: the channels not begun show it, and
        // nothing more goes to the controller.
        const std::string chan = "_" + std::to_string(ch);
        // Each chosen channel, the first one included, waits RdrChannelPauseMs first; a stop ends
        // that wait early.
        if (!StopRequested()) RdrPause(t.RdrChannelPauseMs, stop);
        if (StopRequested()) {
            DoLog(BootStatusLine(Ip, BusAdr, chan + "Операция прервана"));
            continue;
        }
        RdrUpdateFw(Ip, BusAdr, ch);
        // Read from the thread-local value that RdrUpdateFw has just set.
        const TRdrOutcome outcome = tLastRdrOutcome;
        // NoImage is not logged as a failure. The log line numbers channels from 1, while the
        // status line uses ch as it is.
        if (outcome != TRdrOutcome::Done && outcome != TRdrOutcome::NoImage)
            DoLog("! Прошивка считывателя не выполнена IP: " + Ip + " Адр: " + std::to_string(BusAdr) +
                  " Канал RBus" + std::to_string(ch + 1));
        if (StopRequested()) continue;
        RdrPause(t.RdrChannelPauseMs, stop);
        if (StopRequested()) continue;
        std::string id;
        // The status line gets the identity text, or only the channel suffix when the identity
        // read fails.
        if (!GetRdrData(Ip, ch, id)) id.clear();
        DoLog(BootStatusLine(Ip, BusAdr, chan + id));
    }
    return false;
}
