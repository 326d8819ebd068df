// Reader-bus tunnel: frames and CRC-8, reader identity, reader firmware
// through the simulated reader boot loader (images compared whole).
#include "KvControllerBoot.h"
#include "SimFirmwareNotes.h"
#include "SimLan.h"
#include "core/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace rdr_update_test {

using kvtest::SimLan;

namespace {

// Controller bus of the tunnel. It appears in the status prefix after the device address.
constexpr int kBus = 1;
constexpr uint32_t kIdentity = 0x0A010203; // bytes 03 02 01 0A: T64-EHT, fw 2.3
const std::string kIdentityText = "T64-EHT | fw:2.3";

// Random reader image. Unlike controller files it has no header, so the whole file is what the
// reader must receive.
TKvBytes RdrFile(size_t size, unsigned seed = 7) {
    std::mt19937 rng(seed);
    TKvBytes f(size);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    return f;
}

// Reader on one channel with the default identity. Keys in extra are copied over the defaults, so
// an "identity" there replaces kIdentity.
nlohmann::json Reader(int channel, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json r = {{"channel", channel}, {"identity", kIdentity}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
}

nlohmann::json Readers(std::vector<nlohmann::json> rs) { return {{"readers", rs}}; }

// Statuses are grouped by the one digit after "_". order keeps all channels' lines interleaved as
// they were logged.
struct FlashRun {
    std::vector<std::string> lines;
    std::map<int, std::vector<std::string>> statuses; // per channel, the "_<c>" prefix removed
    std::vector<std::string> order;                   // channel status lines in order, "<c>:<text>"
    bool Logged(const std::string& s) const { return std::find(lines.begin(), lines.end(), s) != lines.end(); }
    bool Has(int ch, const std::string& s) const {
        auto it = statuses.find(ch);
        return it != statuses.end() && std::find(it->second.begin(), it->second.end(), s) != it->second.end();
    }
};

class RdrTest : public ::testing::Test {
protected:
    // Tunnel answer waits and pauses are shortened so retries and silent readers finish quickly;
    // RdrPauseUnitMs is left as it is. StopAll is cleared before and after each test.
    void SetUp() override {
        KV_REQUIRE_TEST_LAN();
        saved_ = BootTiming();
        TBootTiming& t = BootTiming();
        t.RdrAnswerMs = 150;
        t.RdrIdAnswerMs = 150;
        t.RdrIdClosePauseMs = 0;
        t.RdrRetryPauseMs = 10;
        t.RdrModePauseMs = 10;
        t.RdrResumePauseMs = 5;
        t.RdrChannelPauseMs = 0;
        StopAll = false;
    }
    void TearDown() override {
        BootTiming() = saved_;
        StopAll = false;
    }
    // Turns on logging and sets ConQual to 5, which by LinkQualityPauses means no link-quality
    // pause, then updates the channels flagged c0, c1 and c2. For "&<address>&1&_030%" the channel
    // is 0 and the stored status is "30%".
    FlashRun Flash(TKvControllerBoot& e, const TKvBytes* file, bool c0, bool c1, bool c2,
              const std::function<void(const std::string&)>& onLine = nullptr) {
        FlashRun r;
        const std::string prefix = "&" + SimLan::DevIp() + "&" + std::to_string(kBus) + "&_";
        e.NeedLog(true);
        e.ConQual(5);
        e.logPrc([&](const std::string& s) {
            r.lines.push_back(s);
            if (s.rfind(prefix, 0) == 0 && s.size() > prefix.size()) {
                const int ch = s[prefix.size()] - '0';
                r.statuses[ch].push_back(s.substr(prefix.size() + 1));
                r.order.push_back(std::to_string(ch) + ":" + s.substr(prefix.size() + 1));
            }
            if (onLine) onLine(s);
        });
        // ContrFwUpdate is expected to return false on every reader run, successful or not, so
        // results are read from statuses and log lines.
        EXPECT_FALSE(e.ContrFwUpdate(SimLan::DevIp(), kBus, file, c0, c1, c2));
        return r;
    }
    TBootTiming saved_;
};

// Spells an expected frame as a byte vector.
std::vector<uint8_t> Frame(std::vector<uint8_t> bytes) { return bytes; }

// Frames whose first byte is cmd, optionally on channel ch only. Empty frames are skipped so
// frame[0] is never read past the end.
std::vector<kvtest::RdrFrameSeen> OfCmd(const std::vector<kvtest::RdrFrameSeen>& all, uint8_t cmd, int ch = -1) {
    std::vector<kvtest::RdrFrameSeen> out;
    for (const auto& f : all)
        if (!f.frame.empty() && f.frame[0] == cmd && (ch < 0 || f.channel == ch)) out.push_back(f);
    return out;
}

// The CRC of "123456789" is 0xA1. A command byte followed by a zero length byte has the CRC listed
// next to it, and these values reappear as the third byte of the bare frames checked below.
TEST(RdrCrc, CheckValueAndFrames) {
    uint8_t crc = 0;
    for (char c : std::string("123456789")) crc = TKvControllerBoot::RdrUpdCRC(static_cast<uint8_t>(c), crc);
    EXPECT_EQ(crc, 0xA1);
    TRBusOverLanBuf b{};
    const std::pair<uint8_t, uint8_t> frames[] = {{0x0D, 0x89}, {0x0C, 0x4D}, {0x0E, 0xDC}, {0x0F, 0x18}};
    for (auto [cmd, expect] : frames) {
        b.fill(0);
        b[0] = cmd;
        EXPECT_EQ(TKvControllerBoot::RdrCheckCRC(b, 2, 0), expect) << int(cmd);
    }
    // A start beyond the last byte and a zero length both give 0 rather than a CRC.
    EXPECT_EQ(TKvControllerBoot::RdrCheckCRC(b, 2, 2), 0); // len - 1 < pos
    EXPECT_EQ(TKvControllerBoot::RdrCheckCRC(b, 0, 0), 0);
}

// The query is a 40-byte datagram holding the frame 0F 00 18 from byte 2, its CRC being the one
// listed for 0x0F. After the answer comes a second 40-byte datagram with another two-byte head and
// zeros. text is overwritten with the identity text.
TEST_F(RdrTest, IdentityQueryDatagramAndText) {
    SimLan sim(Readers({Reader(1)}));
    TKvControllerBoot e;
    std::string text = "old";
    ASSERT_TRUE(e.GetRdrData(SimLan::DevIp(), 1, text));
    EXPECT_EQ(text, kIdentityText);
    const auto rx = sim.Received();
    ASSERT_GE(rx.size(), 2u);
    std::vector<uint8_t> expect(40, 0);
    expect[0] = 0xAA; expect[1] = 0x01; expect[2] = 0x0F; expect[3] = 0x00; expect[4] = 0x18;
    EXPECT_EQ(rx[0].bytes, expect);
    std::vector<uint8_t> closing(40, 0);
    closing[0] = 0xAB; closing[1] = 0xFF;
    EXPECT_EQ(rx[1].bytes, closing);
}

TEST_F(RdrTest, IdentityModels) {
    // The text takes the model name from the identity's top byte, with unlisted values giving
    // "Неизв.". The version is the next-lowest byte, a dot, then the lowest byte, so 0x0D00FF01
    // gives "fw:255.1".
    const std::pair<uint32_t, const char*> cases[] = {
        {0x00000000, "TRM317-EH | fw:0.0"},       {0x0E000105, "TRM317-EH | fw:1.5"},
        {0x0B00020A, "T64-MF | fw:2.10"},         {0x0C000000, "Trm528-EH (Key) | fw:0.0"},
        {0x0D00FF01, "TRM528-MF (Key) | fw:255.1"}, {0x0F000000, "T52-Multi | fw:0.0"},
        {0x10000000, "T3-USB Multi | fw:0.0"},    {0x11000000, "T3-USB Multi Prof | fw:0.0"},
        {0x12000000, "Неизв. | fw:0.0"},          {0xFF000304, "Неизв. | fw:3.4"}};
    // Cases go three at a time onto channels 0 to 2 of one simulator. Ten cases make four runs,
    // the last with one reader.
    for (size_t i = 0; i < std::size(cases); i += 3) {
        std::vector<nlohmann::json> rs;
        for (size_t k = 0; k < 3 && i + k < std::size(cases); ++k)
            rs.push_back({{"channel", int(k)}, {"identity", cases[i + k].first}});
        SimLan sim(Readers(rs));
        TKvControllerBoot e;
        for (size_t k = 0; k < 3 && i + k < std::size(cases); ++k) {
            std::string text;
            ASSERT_TRUE(e.GetRdrData(SimLan::DevIp(), static_cast<uint8_t>(k), text));
            EXPECT_EQ(text, cases[i + k].second);
        }
    }
}

// Two wrong identity answers are retried and the third attempt succeeds. Three wrong ones fail and
// leave text as it was. With no reader, three queries go out, each waiting about 150 ms, and no
// closing datagram follows.
TEST_F(RdrTest, IdentityRetriesAndGivesUp) {
    {
        SimLan sim(Readers({Reader(0, {{"identity_wrong", 2}})}));
        TKvControllerBoot e;
        std::string text;
        EXPECT_TRUE(e.GetRdrData(SimLan::DevIp(), 0, text));
        EXPECT_EQ(text, kIdentityText);
    }
    {
        SimLan sim(Readers({Reader(0, {{"identity_wrong", 3}})}));
        TKvControllerBoot e;
        std::string text = "kept";
        EXPECT_FALSE(e.GetRdrData(SimLan::DevIp(), 0, text));
        EXPECT_EQ(text, "kept");
    }
    {
        SimLan sim(Readers({})); // nobody answers
        TKvControllerBoot e;
        std::string text = "kept";
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(e.GetRdrData(SimLan::DevIp(), 2, text));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(text, "kept");
        EXPECT_GE(ms, 3 * 150 - 20);
        EXPECT_EQ(sim.Received().size(), 3u);
    }
}

// Reader images of several sizes arrive whole, in 32-byte blocks, the last one short.
TEST_F(RdrTest, ImageSizes) {
    for (size_t size : {size_t(70), size_t(64), size_t(32), size_t(1), size_t(33), size_t(1000)}) {
        SCOPED_TRACE(size);
        SimLan sim(Readers({Reader(0)}));
        TKvControllerBoot e;
        const TKvBytes file = RdrFile(size, static_cast<unsigned>(size));
        const FlashRun r = Flash(e, &file, true, false, false);
        const auto images = kvtest::RdrImages(sim, 0);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(images[0] == file);
        EXPECT_TRUE(kvtest::BootViolations(sim).empty()) << kvtest::BootViolations(sim)[0];
        const auto blocks = OfCmd(kvtest::RdrFramesSeen(sim), 0x0B);
        // Block count rounds up: 70 bytes give 32 + 32 + 6, three blocks. Each block frame is L +
        // 6 bytes, byte 1 holds L + 2, and bytes 2 and 3 hold the block number, low byte first.
        ASSERT_EQ(blocks.size(), (size + 31) / 32);
        for (size_t k = 0; k < blocks.size(); ++k) {
            const size_t L = std::min<size_t>(32, size - k * 32);
            EXPECT_EQ(blocks[k].frame.size(), L + 6);
            EXPECT_EQ(blocks[k].frame[1], L + 2);
            EXPECT_EQ(blocks[k].frame[2] | (blocks[k].frame[3] << 8), int(k));
        }
        // Channel 0 shows BOOT, then percent steps from 0%, then "Завершено", and last the
        // identity read again after the flash.
        const auto& st = r.statuses.at(0);
        ASSERT_GE(st.size(), 4u);
        EXPECT_EQ(st.front(), "BOOT");
        EXPECT_EQ(st[1], "0%");
        EXPECT_EQ(st[st.size() - 2], "Завершено");
        EXPECT_EQ(st.back(), kIdentityText);
        EXPECT_TRUE(r.Logged("Перепрошивка завершена!"));
        EXPECT_FALSE(sim.Received().empty());
    }
}

TEST_F(RdrTest, FramesWithoutPayloadAndBlockLayout) {
    // Only channel 2 is flashed. The flash starts with a bare 0x0D frame and ends with one bare
    // 0x0E frame, both with the CRCs listed in RdrCrc.
    SimLan sim(Readers({Reader(2)}));
    TKvControllerBoot e;
    const TKvBytes file = RdrFile(70);
    Flash(e, &file, false, false, true);
    const auto all = kvtest::RdrFramesSeen(sim);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().frame, Frame({0x0D, 0x00, 0x89}));
    EXPECT_EQ(all.front().channel, 2);
    const auto toApp = OfCmd(all, 0x0E);
    ASSERT_EQ(toApp.size(), 1u);
    EXPECT_EQ(toApp[0].frame, Frame({0x0E, 0x00, 0xDC}));
    const auto blocks = OfCmd(all, 0x0B);
    ASSERT_EQ(blocks.size(), 3u);
    // The middle block of 70 bytes is full: 32 + 6 = 38 bytes, with length byte 0x22 = 34 and
    // block number 1, followed by file bytes 32 to 63.
    EXPECT_EQ(blocks[1].frame.size(), 38u);
    EXPECT_EQ(std::vector<uint8_t>(blocks[1].frame.begin(), blocks[1].frame.begin() + 4),
              Frame({0x0B, 0x22, 0x01, 0x00}));
    EXPECT_TRUE(std::equal(file.begin() + 32, file.begin() + 64, blocks[1].frame.begin() + 4));
    // The rest of each datagram is zero.
    for (const auto& f : all)
        for (size_t i = 2 + f.frame.size(); i < 40; ++i) ASSERT_EQ(f.datagram[i], 0);
}

// Pause requests: the reader names the block it wants after the pause.
struct PauseCase {
    // block1Sends counts frames carrying block 1; resumes counts 0x0C frames.
    const char* name;
    nlohmann::json answers; // answers to block 1
    bool ok;
    int block1Sends;
    int resumes;
};

// Lets gtest print the case name for the parameter.
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class RdrPause : public RdrTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(RdrPause, PauseAndResume) {
    const PauseCase& c = GetParam();
    // A 100-byte image has blocks 0 to 3, and only block 1 gets the scripted answers.
    SimLan sim(Readers({Reader(0, {{"blocks", {{"1", c.answers}}}})}));
    TKvControllerBoot e;
    const TKvBytes file = RdrFile(100);
    const FlashRun r = Flash(e, &file, true, false, false);
    const auto all = kvtest::RdrFramesSeen(sim);
    int sends = 0;
    // frame[2] is the low byte of the block number, which is enough for the four blocks here.
    for (const auto& f : OfCmd(all, 0x0B)) sends += (f.frame[2] == 1);
    EXPECT_EQ(sends, c.block1Sends);
    EXPECT_EQ(int(OfCmd(all, 0x0C).size()), c.resumes);
    EXPECT_EQ(OfCmd(all, 0x0E).size(), 1u); // always back to the application
    EXPECT_EQ(r.Has(0, "Завершено"), c.ok);
    EXPECT_EQ(r.Logged("Перепрошивка завершена!"), c.ok);
    if (c.ok) {
        const auto images = kvtest::RdrImages(sim, 0);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(images[0] == file);
    } else {
        EXPECT_TRUE(r.Has(0, "Завершено c ошибкой"));
    }
    EXPECT_EQ(r.statuses.at(0).back(), kIdentityText);
}

// Traced from the cases: with keep, block 1 is sent again after the resume, otherwise loading goes
// on with the next block. An unanswered resume is repeated up to three times, and loading still
// goes on. The "other" answer fails the channel, yet the reader is still sent back to its
// application.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdrPause,
    ::testing::Values(
        PauseCase{"KeepsBlock", nlohmann::json::array({{{"kind", "pause"}, {"keep", true}}}), true, 2, 1},
        PauseCase{"TakesBlock", nlohmann::json::array({{{"kind", "pause"}}}), true, 1, 1},
        PauseCase{"ResumeLostTwice", nlohmann::json::array({{{"kind", "pause"}, {"resume_silent", 2}}}), true, 1, 3},
        PauseCase{"ResumeNeverAnswered", nlohmann::json::array({{{"kind", "pause"}, {"keep", true}, {"resume_silent", 3}}}),
                  true, 2, 3},
        PauseCase{"OutOfStep", nlohmann::json::array({{{"kind", "pause"}, {"other", true}}}), false, 1, 1},
        PauseCase{"TwoPausesInARow",
                  nlohmann::json::array({{{"kind", "pause"}, {"keep", true}}, {{"kind", "pause"}, {"keep", true}}}), true,
                  3, 2}),
    [](const ::testing::TestParamInfo<PauseCase>& i) { return std::string(i.param.name); });

// Block errors: some resend the block, ERROR MODEL / ERROR DEVICE end at once.
struct ErrorCase {
    const char* name;
    nlohmann::json answers; // answers to block 2 (the last, short block of a 70-byte file)
    bool ok;
    std::string status;     // a status the channel must show ("" = none)
    bool backToApp;
    std::string log;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class RdrErrors : public RdrTest, public ::testing::WithParamInterface<ErrorCase> {};

// A scripted block error with the given code.
nlohmann::json Err(int code) { return {{"kind", "error"}, {"code", code}}; }

TEST_P(RdrErrors, BlockErrors) {
    const ErrorCase& c = GetParam();
    // Only block 2, the last 6 bytes of the 70-byte image, gets the scripted answers.
    SimLan sim(Readers({Reader(0, {{"blocks", {{"2", c.answers}}}})}));
    TKvControllerBoot e;
    const TKvBytes file = RdrFile(70);
    const FlashRun r = Flash(e, &file, true, false, false);
    const auto all = kvtest::RdrFramesSeen(sim);
    // Model and device errors end without a 0x0E frame. Every other outcome returns the reader to
    // its application.
    EXPECT_EQ(OfCmd(all, 0x0E).size(), c.backToApp ? 1u : 0u);
    EXPECT_EQ(r.Has(0, "Завершено"), c.ok);
    EXPECT_EQ(r.Logged("Перепрошивка завершена!"), c.ok);
    if (!c.status.empty()) {
        EXPECT_TRUE(r.Has(0, c.status)) << c.status;
    }
    if (!c.log.empty()) {
        EXPECT_TRUE(r.Logged(c.log)) << c.log;
    }
    if (c.ok) {
        const auto images = kvtest::RdrImages(sim, 0);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(images[0] == file);
    }
    EXPECT_EQ(r.statuses.at(0).back(), kIdentityText);
}

// Traced from the cases: up to two bad answers to a block are retried, and a third in a row fails
// with "Ошибка передачи блока N 2". Codes 1 and 2 fail at once. Code 7, outside the known ones,
// fails with "Неизвестная ошибка".
INSTANTIATE_TEST_SUITE_P(
    Cases, RdrErrors,
    ::testing::Values(
        ErrorCase{"Model", nlohmann::json::array({Err(1)}), false, "ERROR MODEL", false, "ERROR MODEL"},
        ErrorCase{"Device", nlohmann::json::array({Err(2)}), false, "ERROR DEVICE", false, "ERROR DEVICE"},
        ErrorCase{"GoingInBootOnce", nlohmann::json::array({Err(3)}), true, "", true, "ERROR BLOCK GOING IN BOOT"},
        ErrorCase{"DecodeTwice", nlohmann::json::array({Err(8), Err(8)}), true, "", true, "ERROR DECODE BLOCK"},
        ErrorCase{"NumBlockOnce", nlohmann::json::array({Err(10)}), true, "", true, "ERROR NUM BLOCK 2"},
        ErrorCase{"CsBlockOnce", nlohmann::json::array({Err(11)}), true, "", true, "ERROR CS BLOCK"},
        ErrorCase{"ThreeInARow", nlohmann::json::array({Err(8), Err(11), Err(3)}), false, "Завершено c ошибкой", true,
                  "Ошибка передачи блока N 2"},
        ErrorCase{"WrongLengthTwice", nlohmann::json::array({{{"kind", "wrong_length"}}, {{"kind", "wrong_length"}}}),
                  true, "", true, "Неверная длина ответа, повторяю"},
        ErrorCase{"SilentThreeTimes", nlohmann::json::array({{{"kind", "silent"}}, {{"kind", "silent"}}, {{"kind", "silent"}}}),
                  false, "Завершено c ошибкой", true, "Не получен вовремя ответ"},
        ErrorCase{"UnknownCode", nlohmann::json::array({Err(7)}), false, "Неизвестная ошибка", true, ""},
        ErrorCase{"EndOnLastBlock", nlohmann::json::array({{{"kind", "end"}}}), true, "", true,
                  "Окончание процесса загрузки"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// The reader decides when the loading is complete: its end signal before the
// last block is a success, and no further block goes out.
TEST_F(RdrTest, ReaderEndsLoadingEarly) {
    // The end answer comes at block 0, so blocks 1 and 2 are never sent.
    SimLan sim(Readers({Reader(0, {{"blocks", {{"0", nlohmann::json::array({{{"kind", "end"}}})}}}})}));
    TKvControllerBoot e;
    const TKvBytes file = RdrFile(70);
    const FlashRun r = Flash(e, &file, true, false, false);
    EXPECT_TRUE(r.Has(0, "Завершено"));
    EXPECT_FALSE(r.Has(0, "Завершено c ошибкой"));
    EXPECT_TRUE(r.Logged("Окончание процесса загрузки"));
    EXPECT_TRUE(r.Logged("Перепрошивка завершена!"));
    const auto all = kvtest::RdrFramesSeen(sim);
    EXPECT_EQ(OfCmd(all, 0x0B).size(), 1u);
    EXPECT_EQ(OfCmd(all, 0x0E).size(), 1u);
    // Channel 0 appears as RBus1 in this failure line, which must not be logged.
    EXPECT_FALSE(r.Logged("! Прошивка считывателя не выполнена IP: " + SimLan::DevIp() + " Адр: 1 Канал RBus1"));
}

TEST_F(RdrTest, BootLoaderEntry) {
    {   // never answers: three tries, then the reader is left alone
        // boot_silent 3 leaves all three 0x0D tries unanswered. No block and no 0x0E follow, and
        // the channel shows the boot error, then the identity read again.
        SimLan sim(Readers({Reader(0, {{"boot_silent", 3}})}));
        TKvControllerBoot e;
        const TKvBytes file = RdrFile(70);
        const FlashRun r = Flash(e, &file, true, false, false);
        const auto all = kvtest::RdrFramesSeen(sim);
        EXPECT_EQ(OfCmd(all, 0x0D).size(), 3u);
        EXPECT_TRUE(OfCmd(all, 0x0B).empty());
        EXPECT_TRUE(OfCmd(all, 0x0E).empty());
        EXPECT_EQ(r.statuses.at(0), (std::vector<std::string>{"Ошибка перехода в BOOT", kIdentityText}));
        EXPECT_TRUE(r.Logged("Ошибка перехода в Boot"));
        EXPECT_TRUE(r.Logged("Повтор команды перехода в Boot"));
    }
    {   // busy once, then in the boot loader
        // boot_busy 1: one busy answer costs one more 0x0D.
        SimLan sim(Readers({Reader(0, {{"boot_busy", 1}})}));
        TKvControllerBoot e;
        const TKvBytes file = RdrFile(40);
        const FlashRun r = Flash(e, &file, true, false, false);
        EXPECT_TRUE(r.Logged("Переход в Boot"));
        EXPECT_TRUE(r.Has(0, "Завершено"));
        EXPECT_EQ(OfCmd(kvtest::RdrFramesSeen(sim), 0x0D).size(), 2u);
    }
}

TEST_F(RdrTest, ApplicationNotConfirmed) {
    // app_never_ack: the 0x0E return is sent twice, then the channel shows an empty status instead
    // of "Завершено".
    SimLan sim(Readers({Reader(0, {{"app_never_ack", true}})}));
    TKvControllerBoot e;
    const TKvBytes file = RdrFile(40);
    const FlashRun r = Flash(e, &file, true, false, false);
    EXPECT_EQ(OfCmd(kvtest::RdrFramesSeen(sim), 0x0E).size(), 2u);
    EXPECT_FALSE(r.Has(0, "Завершено"));
    EXPECT_TRUE(r.Has(0, ""));
    EXPECT_TRUE(r.Logged("Ошибка перехода в App"));
    EXPECT_FALSE(r.Logged("Перепрошивка завершена!"));
}

// A stop ends the channel loop: the reader being written goes back to its
// application, then nothing more goes to the controller - no identity
// query, no further channel, whose cell shows the stop.
TEST_F(RdrTest, StopInTheMiddle) {
    // 3200 bytes make 100 blocks. Stopping at 30% must leave fewer than 50 of them sent.
    SimLan sim(Readers({Reader(0), Reader(1)}));
    TKvControllerBoot e;
    const TKvBytes file = RdrFile(3200);
    const FlashRun r = Flash(e, &file, true, true, false, [](const std::string& s) {
        // "&_030%" is channel 0 reaching 30%.
        if (s.ends_with("&_030%")) StopAll = true;
    });
    EXPECT_TRUE(r.Has(0, "Операция прервана"));
    EXPECT_FALSE(r.Has(0, "Завершено"));
    EXPECT_FALSE(r.Has(0, "40%"));
    EXPECT_TRUE(r.Logged("! Операция прервана"));
    const auto all = kvtest::RdrFramesSeen(sim);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(OfCmd(all, 0x0E).size(), 1u); // not left in the boot loader
    EXPECT_EQ(all.back().frame.at(0), 0x0E) << "a frame went out after the reader's return";
    EXPECT_TRUE(OfCmd(all, 0x0F).empty());
    EXPECT_LT(OfCmd(all, 0x0B).size(), 50u);
    for (const auto& f : all) EXPECT_EQ(f.channel, 0);
    EXPECT_EQ(r.statuses.at(0).back(), "Операция прервана");
    // Channel 1 was never reached, and its cell shows only the stop.
    EXPECT_EQ(r.statuses.at(1), (std::vector<std::string>{"Операция прервана"}));
}

// Channels 0 and 2: channel 0 completely first (its identity included),
// then channel 2; channel 1 is not touched.
TEST_F(RdrTest, SeveralChannels) {
    // Channel 2's reader has an identity of its own, so its final status shows that the identity
    // query went to channel 2.
    SimLan sim(Readers({Reader(0), Reader(1), Reader(2, {{"identity", 0x0B000105}})}));
    TKvControllerBoot e;
    const TKvBytes file = RdrFile(150);
    const FlashRun r = Flash(e, &file, true, false, true);
    const auto all = kvtest::RdrFramesSeen(sim);
    bool seen2 = false;
    for (const auto& f : all) {
        EXPECT_NE(f.channel, 1);
        if (f.channel == 2) seen2 = true;
        if (seen2) {
            EXPECT_NE(f.channel, 0) << "channel 0 after channel 2";
        }
    }
    EXPECT_TRUE(seen2);
    for (int ch : {0, 2}) {
        const auto images = kvtest::RdrImages(sim, ch);
        ASSERT_EQ(images.size(), 1u) << ch;
        EXPECT_TRUE(images[0] == file);
    }
    EXPECT_TRUE(kvtest::RdrImages(sim, 1).empty());
    EXPECT_EQ(r.statuses.count(1), 0u);
    // order shows channel 0 finished, identity included, before channel 2 shows BOOT.
    const auto it0 = std::find(r.order.begin(), r.order.end(), "0:" + kIdentityText);
    const auto it2 = std::find(r.order.begin(), r.order.end(), "2:BOOT");
    ASSERT_NE(it0, r.order.end());
    ASSERT_NE(it2, r.order.end());
    EXPECT_LT(it0, it2);
    EXPECT_EQ(r.statuses.at(2).back(), "T64-MF | fw:1.5");
}

TEST_F(RdrTest, ReaderImageKeptForLaterControllers) {
    SimLan sim(Readers({Reader(0)}));
    TKvControllerBoot e;
    const TKvBytes file = RdrFile(90);
    Flash(e, &file, true, false, false);
    // A null file reuses the image kept from the previous flash.
    Flash(e, nullptr, true, false, false);
    const auto images = kvtest::RdrImages(sim, 0);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(images[1] == file);
}

TEST_F(RdrTest, NoReaderImageNothingSent) {
    SimLan sim(Readers({Reader(0)}));
    TKvControllerBoot e;
    // With no image ever loaded, RdrUpdateFw returns false and not one datagram goes out.
    EXPECT_FALSE(e.RdrUpdateFw(SimLan::DevIp(), kBus, 0));
    EXPECT_TRUE(sim.Received().empty());
}

// Link-quality pauses around a tunnel exchange: (5 - ConQual) x 10 ms, three times.
TEST_F(RdrTest, LinkQualityPauses) {
    // Sets the unit to its saved value, which the assertion pins at 10 ms. With q = 0, three
    // pauses of 5 units give at least 3 x 5 x 10 = 150 ms. With 200 ms units that becomes 3000 ms,
    // while q = 5 pauses not at all and stays under 1500 ms.
    BootTiming().RdrPauseUnitMs = saved_.RdrPauseUnitMs;
    ASSERT_EQ(BootTiming().RdrPauseUnitMs, 10);
    SimLan sim(Readers({Reader(0)}));
    TKvControllerBoot e;
    TRBusOverLanBuf tx{}, rx{};
    tx[0] = 0x0F;
    // A bare 0x0F frame: command, zero length, then the CRC of those two bytes. LanReadWrite
    // returns the 12-byte answer in rx.
    tx[2] = TKvControllerBoot::RdrCheckCRC(tx, 2, 0);
    auto timed = [&](int q) {
        e.ConQual(q);
        const auto t0 = std::chrono::steady_clock::now();
        const int n = e.LanReadWrite(SimLan::DevIp(), 0, tx, 3, rx);
        EXPECT_EQ(n, 12);
        EXPECT_EQ(rx[0], 0x0F);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    EXPECT_GE(timed(0), 150);  // three pauses of 5 units
    // The best link pauses not at all: with long units the difference shows
    // whatever the time an exchange itself takes.
    BootTiming().RdrPauseUnitMs = 200;
    EXPECT_GE(timed(0), 3000);
    EXPECT_LT(timed(5), 1500);
}

// Answers are taken from the controller's address, whatever port they come
// from; answers of another host are not.
TEST_F(RdrTest, WhichSendersAreTaken) {
    // done says whether the flash is expected to complete.
    struct Case {
        const char* name;
        bool replyFromOtherSocket; // every answer leaves from the simulator's second socket
        bool errorNoiseFirst;      // an "ERROR MODEL" from the second socket before each answer
        bool otherHost;            // the second socket is on another address
        bool done;
    };
    // Answers from the controller's address count even from another port. A foreign host's ERROR
    // MODEL is ignored, and when only the foreign host answers, boot entry fails.
    const Case cases[] = {
        {"answers from another port of the controller", true, false, false, true},
        {"an error from another host before each answer", false, true, true, true},
        {"answers from another host only", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json sc = Readers({Reader(0)});
        sc["readers_reply_foreign"] = c.replyFromOtherSocket;
        sc["readers_foreign_noise"] = c.errorNoiseFirst;
        if (c.otherHost) sc["foreign_bind"] = SimLan::DevAltIp();
        SimLan sim(sc);
        TKvControllerBoot e;
        const TKvBytes file = RdrFile(100);
        const FlashRun r = Flash(e, &file, true, false, false);
        EXPECT_FALSE(r.Has(0, "ERROR MODEL"));
        EXPECT_EQ(r.Has(0, "Завершено"), c.done);
        const auto images = kvtest::RdrImages(sim, 0);
        if (c.done) {
            ASSERT_EQ(images.size(), 1u);
            EXPECT_TRUE(images[0] == file);
            EXPECT_EQ(r.statuses.at(0).back(), kIdentityText);
        } else {
            EXPECT_TRUE(r.Has(0, "Ошибка перехода в BOOT"));
            // When the flash never got going, the channel's last status is empty.
            EXPECT_EQ(r.statuses.at(0).back(), "");
        }
        // A fresh engine's identity query follows the same sender rule and keeps "old" when only
        // the foreign host answers.
        TKvControllerBoot query;
        std::string id = "old";
        EXPECT_EQ(query.GetRdrData(SimLan::DevIp(), 0, id), c.done);
        EXPECT_EQ(id, c.done ? kIdentityText : "old");
    }
}

} // namespace

} // namespace rdr_update_test
