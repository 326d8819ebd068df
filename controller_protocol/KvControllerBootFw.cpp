// Controller firmware upload: the image goes out as type-7 CAN frames, block
// by block (256 bytes), and the controller confirms or rejects every block.
#include "KvControllerBoot.h"
#include "KvControllerBootCntrThreads.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {
constexpr uint8_t kFwType = 7;
constexpr uint8_t kFwBlockStart = 0x1D;
constexpr uint8_t kFwData = 0x13;
constexpr uint8_t kFwBlockEnd = 0x14;
constexpr uint8_t kFwImageEnd = 0x15;
constexpr uint8_t kBlockStatus = 0x1F;
constexpr int kBlockSize = 256;
constexpr int kFileHeader = 4;      // bytes of the file that are not sent
constexpr int kNoStatusRetries = 10; // block ends without a block status
constexpr int kRejectRetries = 3;    // rejections with a code below 11
constexpr int kFatalCodeFrom = 11;   // codes from here on end the upload at once

// One frame of the image stream.
struct TFwFrame {
    uint8_t Cmd = 0;       // 0x1D, 0x13, 0x14 or 0x15
    uint8_t Len = 0;       // data bytes after the checksum byte
    uint8_t Data[7] = {};
    int N = 0;             // image bytes carried (0 for the end marker)
};

// Frame choice at image position p (image bytes sent so far), image length len.
TFwFrame NextFwFrame(const uint8_t* img, int len, int p) {
    TFwFrame f;
    const int left = len - p;
    if (left <= 0) {
        // The image ended with a 0x1D or 0x13 frame: the end marker carries
        // the low byte of the position only.
        f.Cmd = kFwImageEnd;
        f.Data[0] = static_cast<uint8_t>(p);
        f.Len = 1;
        f.N = 0;
        return f;
    }
    if (p % kBlockSize == 0) {
        f.Cmd = kFwBlockStart;
        f.N = std::min(5, left);
        f.Data[0] = static_cast<uint8_t>(p >> 8);
        f.Data[1] = static_cast<uint8_t>(p >> 16);
        std::memcpy(f.Data + 2, img + p, static_cast<size_t>(f.N));
        f.Len = static_cast<uint8_t>(2 + f.N);
        return f;
    }
    if (p % kBlockSize == 250 || left <= 6) {
        f.N = std::min(6, left);
        f.Cmd = (p + f.N >= len) ? kFwImageEnd : kFwBlockEnd;
        f.Data[0] = static_cast<uint8_t>(p + f.N);
        std::memcpy(f.Data + 1, img + p, static_cast<size_t>(f.N));
        f.Len = static_cast<uint8_t>(1 + f.N);
        return f;
    }
    f.Cmd = kFwData;
    f.N = std::min(7, left);
    std::memcpy(f.Data, img + p, static_cast<size_t>(f.N));
    f.Len = static_cast<uint8_t>(f.N);
    return f;
}
} // namespace

bool TKvControllerBoot::ContrFwUpdate(const std::string& Ip, int BusAdr, const TKvBytes* Ms) {
    const TBootTiming t = BootTiming();
    auto status = [&](const std::string& s) { DoLog(BootStatusLine(Ip, BusAdr, s)); };
    const std::string failed = "Завершено c ошибкой";

    FNet->Open(0);
    int retries = 0;

    if (Ms) {
        const long long size = static_cast<long long>(Ms->size());
        if (size - kFileHeader > KvArrHexSize) {
            // Refused before anything is sent; the engine keeps no image.
            FEndHex = 0;
            DoLog("! Файл прошивки слишком большой: " + std::to_string(size) +
                  " байт, допустимо не более " + std::to_string(KvArrHexSize + kFileHeader) +
                  " байт. IP: " + Ip + " Адр: " + std::to_string(BusAdr));
            status(failed);
            return false;
        }
        FEndHex = static_cast<int>(std::max<long long>(0, size - kFileHeader));
        if (!FArrHex) FArrHex = std::make_unique<TArrHex>();
        if (FEndHex > 0) std::memcpy(FArrHex->data(), Ms->data() + kFileHeader, static_cast<size_t>(FEndHex));
    }
    const int len = FEndHex;
    if (len <= 0 || !FArrHex) {
        status(failed);
        return false;
    }
    if (BusAdr < 0 || BusAdr > 255) {
        DoLog("! Неверный адрес контроллера " + std::to_string(BusAdr) + " IP: " + Ip);
        status(failed);
        return false;
    }
    const uint8_t adr = static_cast<uint8_t>(BusAdr);
    const uint8_t* img = FArrHex->data();

    const int step = (len + 9) / 10;
    int nextMark = 0;
    int percent = 0;
    if (FNeedLog) DoLog("Запись программы в DF " + Ip + " " + std::to_string(BusAdr));

    try {
        int p = 0;
        int blockStart = 0;
        bool lastWasImageEnd = false;
        do {
            if (StopRequested()) {
                status("Операция прервана");
                return false;
            }
            const TFwFrame f = NextFwFrame(img, len, p);
            if (f.Cmd == kFwBlockStart) blockStart = p;
            const bool blockEnd = (f.Cmd == kFwBlockEnd || f.Cmd == kFwImageEnd);
            FIpTxRxTimeOut = blockEnd ? t.FwBlockEndTimeOutMs : t.FwFrameTimeOutMs;

            TCanReply reply{};
            if (!SendCanCmd(Ip, adr, kFwType, f.Data, f.Len, f.Cmd, true, reply)) {
                // A stop ends the receive of the running exchange at once.
                status(StopRequested() ? "Операция прервана" : failed);
                return false;
            }
            p += f.N;
            lastWasImageEnd = (f.Cmd == kFwImageEnd);

            if (blockEnd) {
                if (reply[3] != kBlockStatus) {
                    // No block status: the block goes again from its start.
                    ++retries;
                    if (FNeedLog) DoLog("Повтор блока " + std::to_string(p) + " " + Ip);
                    if (retries >= kNoStatusRetries) {
                        status(failed);
                        return false;
                    }
                    p = blockStart;
                    continue;
                }
                if (reply[0] == 6 && reply[1] == kBlockStatus) {
                    const int code = reply[2];
                    if (code >= kFatalCodeFrom) {
                        DoLog("! " + BootErrorText(code) + " IP: " + Ip + " Адр: " + std::to_string(BusAdr));
                        status(failed);
                        return false;
                    }
                    ++retries;
                    if (retries >= kRejectRetries) {
                        DoLog("! " + BootErrorText(code));
                        status(failed);
                        return false;
                    }
                    p = blockStart; // the rejected block goes again from its start
                } else {
                    retries = 0; // block accepted
                }
            }
            if (p > nextMark) {
                status(std::to_string(percent) + "%");
                percent += 10;
                nextMark += step;
            }
        } while (p < len || !lastWasImageEnd);
    } catch (const std::exception& e) {
        DoLog(std::string("! Ошибка приема данных: ") + e.what() + " IP: " + Ip + " Адр: " +
              std::to_string(BusAdr));
        status(failed);
        return false;
    }
    status("Завершено");
    return true;
}
