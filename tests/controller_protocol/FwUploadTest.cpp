// Controller firmware upload against the simulated controller boot loader:
// every image is rebuilt by the simulator and compared byte for byte with the
// file without its 4-byte header.
#include "KvControllerBoot.h"
#include "SimFirmwareNotes.h"
#include "SimLan.h"
#include "core/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace fw_upload_test {

using kvtest::SimLan;

namespace {

// Bus address of the simulated controller. It also shows in the status prefix and as "Адр: 5" in
// error lines.
constexpr int kBus = 5;

// Random image of imageSize bytes behind a 4-byte marker header. The seed makes each image
// reproducible, and any header byte that is sent shows up as an image mismatch.
TKvBytes FwFile(size_t imageSize, unsigned seed = 1) {
    std::mt19937 rng(seed);
    TKvBytes f(imageSize + 4);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    f[0] = 0xDE; f[1] = 0xAD; f[2] = 0xBE; f[3] = 0xEF; // the header must never be sent
    return f;
}

// The bytes the controller must end up with: the file without its 4-byte header. The file needs at
// least 4 bytes.
TKvBytes ImageOf(const TKvBytes& file) { return TKvBytes(file.begin() + 4, file.end()); }

// One controller on kBus. The optional firmware object scripts how its boot loader answers block
// ends.
nlohmann::json Scenario(nlohmann::json firmware = nullptr) {
    nlohmann::json c = {{"serial", "00-03-FF-00-00-05"}, {"bus", kBus}};
    if (!firmware.is_null()) c["firmware"] = firmware;
    return {{"controllers", nlohmann::json::array({c})}};
}

struct UploadRun {
    bool ok = false;
    std::vector<std::string> lines;    // everything the engine logged
    std::vector<std::string> statuses; // status texts of the controller's row
};

class FwUpload : public ::testing::Test {
protected:
    // Frame and block-end timeouts are cut to 300 ms so silent-answer cases finish quickly.
    // StopAll is a shared flag that stop tests set, so it is cleared before and after each test.
    void SetUp() override {
        KV_REQUIRE_TEST_LAN();
        saved_ = BootTiming();
        BootTiming().FwFrameTimeOutMs = 300;
        BootTiming().FwBlockEndTimeOutMs = 300;
        StopAll = false;
    }
    void TearDown() override {
        BootTiming() = saved_;
        StopAll = false;
    }
    // Runs one upload and sorts the log. Lines starting "&<device address>&5&" are this
    // controller's status cells and are kept without the prefix, so "&<address>&5&30%" is stored
    // as "30%".
    UploadRun Upload(TKvControllerBoot& e, const TKvBytes* file, bool needLog = false,
               const std::function<void(const std::string&)>& onLine = nullptr) {
        UploadRun r;
        const std::string prefix = "&" + SimLan::DevIp() + "&" + std::to_string(kBus) + "&";
        e.NeedLog(needLog);
        e.logPrc([&](const std::string& s) {
            r.lines.push_back(s);
            if (s.rfind(prefix, 0) == 0) r.statuses.push_back(s.substr(prefix.size()));
            if (onLine) onLine(s);
        });
        r.ok = e.ContrFwUpdate(SimLan::DevIp(), kBus, file);
        return r;
    }
    static bool Logged(const UploadRun& r, const std::string& line) {
        return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
    }
    TBootTiming saved_;
};

std::vector<uint8_t> Cmds(const std::vector<kvtest::FwFrameSeen>& f) {
    std::vector<uint8_t> c;
    for (const auto& x : f) c.push_back(x.cmd);
    return c;
}

// Expands (command, count) runs. Seq({{0x1D, 1}, {0x13, 35}, {0x15, 1}}) gives 37 command bytes.
std::vector<uint8_t> Seq(std::initializer_list<std::pair<uint8_t, int>> runs) {
    std::vector<uint8_t> v;
    for (auto [cmd, n] : runs) v.insert(v.end(), static_cast<size_t>(n), cmd);
    return v;
}

// Expected frame data: the given leading bytes, then n image bytes from offset from. Bytes(img,
// 250, 6, {0x00}) is seven bytes.
std::vector<uint8_t> Bytes(const TKvBytes& img, size_t from, size_t n, std::vector<uint8_t> head = {}) {
    head.insert(head.end(), img.begin() + static_cast<long>(from), img.begin() + static_cast<long>(from + n));
    return head;
}

// Every size goes through whole and exact, ends with "Завершено", and the
// percent statuses never go past 90.
class FwSizes : public FwUpload, public ::testing::WithParamInterface<size_t> {};

// Every status but the last must be the next step of 0%, 10%, and so on. Since expect ends at most
// 100, no status goes past 90%.
TEST_P(FwSizes, ImageArrivesByteForByte) {
    const size_t size = GetParam();
    SimLan sim(Scenario());
    TKvControllerBoot e;
    const TKvBytes file = FwFile(size, static_cast<unsigned>(size));
    const UploadRun r = Upload(e, &file);
    EXPECT_TRUE(r.ok);
    const auto images = kvtest::FwImages(sim, kBus);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0] == ImageOf(file)) << "image differs, size " << images[0].size();
    // The failure message indexes the list, and gtest evaluates it only when the check fails, that
    // is when the list is not empty.
    EXPECT_TRUE(kvtest::BootViolations(sim).empty()) << kvtest::BootViolations(sim)[0];
    ASSERT_FALSE(r.statuses.empty());
    EXPECT_EQ(r.statuses.back(), "Завершено");
    int expect = 0;
    for (size_t i = 0; i + 1 < r.statuses.size(); ++i) {
        EXPECT_EQ(r.statuses[i], std::to_string(expect) + "%");
        expect += 10;
    }
    EXPECT_LE(expect, 100);
    const auto frames = kvtest::FwFramesSeen(sim);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().cmd, 0x15);
}

// Sizes around the 256-byte block and the 5- and 7-byte frame payloads, plus 196608, the image of
// a 196612-byte file, the largest file the refusal test lets through.
INSTANTIATE_TEST_SUITE_P(Sizes, FwSizes,
                         ::testing::Values(size_t(256), size_t(300), size_t(12), size_t(260), size_t(1), size_t(5),
                                           size_t(6), size_t(7), size_t(250), size_t(251), size_t(257), size_t(511),
                                           size_t(512), size_t(1000), size_t(196608)));

// The frames of the edge sizes: commands in order, and the data of some frames
// (image bytes from an offset, after the given leading bytes).
struct LayoutCase {
    size_t size;
    std::vector<uint8_t> cmds;
    struct Data {
        size_t frame, offset, n;
        std::vector<uint8_t> head;
    };
    std::vector<Data> data;
};

// As traced from the cases, a block holds at most 256 bytes. Its 0x1D frame carries 5 image bytes,
// each 0x13 frame 7 more, and the block's end frame (0x14, or 0x15 for the last block) takes the
// remainder below 7. For 256 bytes that is 5 + 35 x 7 + 6. For 12 bytes, 5 + 7 leaves nothing, so
// the 0x15 carries only its leading byte.
TEST_F(FwUpload, FrameLayouts) {
    const LayoutCase cases[] = {
        {256, Seq({{0x1D, 1}, {0x13, 35}, {0x15, 1}}),
         {{0, 0, 5, {0x00, 0x00}}, {1, 5, 7, {}}, {35, 243, 7, {}}, {36, 250, 6, {0x00}}}},
        {300, Seq({{0x1D, 1}, {0x13, 35}, {0x14, 1}, {0x1D, 1}, {0x13, 5}, {0x15, 1}}),
         {{36, 250, 6, {0x00}}, {37, 256, 5, {0x01, 0x00}}, {43, 296, 4, {0x2C}}}},
        {12, Seq({{0x1D, 1}, {0x13, 1}, {0x15, 1}}), {{0, 0, 5, {0x00, 0x00}}, {1, 5, 7, {}}, {2, 0, 0, {0x0C}}}},
        {260, Seq({{0x1D, 1}, {0x13, 35}, {0x14, 1}, {0x1D, 1}, {0x15, 1}}),
         {{37, 256, 4, {0x01, 0x00}}, {38, 0, 0, {0x04}}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.size);
        SimLan sim(Scenario());
        TKvControllerBoot e;
        const TKvBytes file = FwFile(c.size);
        const TKvBytes img = ImageOf(file);
        ASSERT_TRUE(Upload(e, &file).ok);
        const auto f = kvtest::FwFramesSeen(sim);
        EXPECT_EQ(Cmds(f), c.cmds);
        ASSERT_EQ(f.size(), c.cmds.size());
        for (const auto& d : c.data) EXPECT_EQ(f[d.frame].data, Bytes(img, d.offset, d.n, d.head)) << d.frame;
        // Every frame must be addressed to the one controller bus.
        for (const auto& x : f) EXPECT_EQ(x.bus, kBus);
    }
}

// 1000 bytes give exactly ten percent statuses, 0% to 90%, then the final one. With NeedLog on,
// the write is also announced with device address and bus.
TEST_F(FwUpload, PercentStatusesOf1000Bytes) {
    SimLan sim(Scenario());
    TKvControllerBoot e;
    const TKvBytes file = FwFile(1000);
    const UploadRun r = Upload(e, &file, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.statuses, (std::vector<std::string>{"0%", "10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%",
                                                    "90%", "Завершено"}));
    EXPECT_TRUE(Logged(r, "Запись программы в DF " + SimLan::DevIp() + " " + std::to_string(kBus)));
}

// Files without an image, or with more than the engine holds, are refused
// before a single frame goes out.
TEST_F(FwUpload, EmptyAndOversizeFilesSendNothing) {
    // Sizes 0 and 3 are shorter than the header, and 4 is a header with an empty image. 196613 is
    // one byte past the 196612 limit, and it and 400000 alone must name the limit in the log.
    SimLan sim(Scenario());
    for (size_t fileSize : {size_t(0), size_t(3), size_t(4), size_t(196613), size_t(400000)}) {
        SCOPED_TRACE(fileSize);
        TKvControllerBoot e;
        TKvBytes file(fileSize, 0x55);
        const UploadRun r = Upload(e, &file);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.statuses, std::vector<std::string>{"Завершено c ошибкой"});
        const bool tooBig = fileSize > 196612;
        const bool saidSo = std::any_of(r.lines.begin(), r.lines.end(), [](const std::string& s) {
            return s.find("слишком большой") != std::string::npos && s.find("196612") != std::string::npos;
        });
        EXPECT_EQ(saidSo, tooBig);
        // Nothing stays behind to be sent without a file either.
        const UploadRun again = Upload(e, nullptr);
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.statuses, std::vector<std::string>{"Завершено c ошибкой"});
    }
    // Checked once after all sizes: no frame reached the simulator for any of them.
    EXPECT_TRUE(kvtest::FwFramesSeen(sim).empty());
}

// A null file reuses the image loaded by the previous upload, so the controller receives the same
// image twice.
TEST_F(FwUpload, EngineKeepsImageForNextControllers) {
    SimLan sim(Scenario());
    TKvControllerBoot e;
    const TKvBytes file = FwFile(700);
    ASSERT_TRUE(Upload(e, &file).ok);
    ASSERT_TRUE(Upload(e, nullptr).ok);
    const auto images = kvtest::FwImages(sim, kBus);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(images[0] == ImageOf(file));
    EXPECT_TRUE(images[1] == ImageOf(file));
}

// Rejected blocks, by the controller's error code.
struct RejectCase {
    const char* name;
    size_t size;
    nlohmann::json firmware;
    bool ok;
    int blockEnds;            // block ends the controller saw
    std::string log;          // a line that must be logged ("" = none required)
};

// Lets gtest print the case name for the parameter.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class FwRejects : public FwUpload, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(FwRejects, RetriesAndFailures) {
    const RejectCase& c = GetParam();
    SimLan sim(Scenario(c.firmware));
    TKvControllerBoot e;
    const TKvBytes file = FwFile(c.size);
    const UploadRun r = Upload(e, &file, true);
    EXPECT_EQ(r.ok, c.ok);
    ASSERT_FALSE(r.statuses.empty());
    EXPECT_EQ(r.statuses.back(), c.ok ? "Завершено" : "Завершено c ошибкой");
    const auto images = kvtest::FwImages(sim, kBus);
    if (c.ok) {
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(images[0] == ImageOf(file));
    } else {
        EXPECT_TRUE(images.empty());
    }
    // A rejected block is always sent again from its own start.
    EXPECT_TRUE(kvtest::BootViolations(sim).empty()) << kvtest::BootViolations(sim)[0];
    int ends = 0;
    // Counts both block-end commands, 0x14 for inner blocks and 0x15 for the last, with every
    // retry included.
    for (const auto& f : kvtest::FwFramesSeen(sim)) ends += (f.cmd == 0x14 || f.cmd == 0x15);
    EXPECT_EQ(ends, c.blockEnds);
    if (!c.log.empty()) {
        EXPECT_TRUE(Logged(r, c.log)) << c.log;
    }
}

// A scripted rejection of a block end with the given error code.
nlohmann::json Rej(int code) { return {{"end", "reject"}, {"code", code}}; }
// A scripted block end that gets no status answer.
nlohmann::json NoStatus() { return {{"end", "nostatus"}}; }

// Worked counts: 600 bytes make three blocks, so one rejection of block 0 gives 3 + 1 ends. 300
// bytes make two blocks. Nine silent ends on block 256 are followed by a tenth that succeeds,
// while ten silences fail. 768 bytes with two rejections on each of three blocks give 9 ends and
// still succeed, so the rejection count starts over at each accepted block. A third rejection in a
// row fails.
INSTANTIATE_TEST_SUITE_P(
    Codes, FwRejects,
    ::testing::Values(
        RejectCase{"FirstBlockOnce", 600, {{"blocks", {{"0", {Rej(8)}}}}}, true, 3 + 1, ""},
        RejectCase{"ShortLastBlockTwice", 300, {{"blocks", {{"256", {Rej(3), Rej(0)}}}}}, true, 2 + 2, ""},
        RejectCase{"EndMarkerBlock", 260, {{"blocks", {{"256", {Rej(5)}}}}}, true, 1 + 2, ""},
        RejectCase{"Code10TwiceThenAccepted", 512, {{"blocks", {{"256", {Rej(10), Rej(10)}}}}}, true, 2 + 2, ""},
        RejectCase{"ThirdRejectionFails", 300, {{"blocks", {{"256", {Rej(8), Rej(8), Rej(8)}}}}}, false, 1 + 3,
                   "! Неверный N блока hex"},
        RejectCase{"EveryBlockCode8", 1000, {{"every", Rej(8)}}, false, 3, "! Неверный N блока hex"},
        RejectCase{"CounterResetsOnAccept", 768,
                   {{"blocks", {{"0", {Rej(1), Rej(1)}}, {"256", {Rej(2), Rej(2)}}, {"512", {Rej(9), Rej(9)}}}}},
                   true, 9, ""},
        RejectCase{"Code11AtOnce", 600, {{"every", Rej(11)}}, false, 1, "! Ошибка KSобщ IP: 10.77.1.2 Адр: 5"},
        RejectCase{"Code12AtOnce", 600, {{"every", Rej(12)}}, false, 1, "! Ошибка KSкод IP: 10.77.1.2 Адр: 5"},
        RejectCase{"Code16AtOnce", 600, {{"blocks", {{"256", {Rej(16)}}}}}, false, 2, "! Ошибка SID IP: 10.77.1.2 Адр: 5"},
        RejectCase{"CodeOutsideTable", 600, {{"every", Rej(17)}}, false, 1, ""},
        RejectCase{"Code255", 600, {{"every", Rej(255)}}, false, 1, ""},
        RejectCase{"NoStatusNineTimes", 300,
                   {{"blocks", {{"256", std::vector<nlohmann::json>(9, NoStatus())}}}}, true, 1 + 10, "Повтор блока 300 10.77.1.2"},
        RejectCase{"NoStatusTenTimes", 300,
                   {{"blocks", {{"256", std::vector<nlohmann::json>(10, NoStatus())}}}}, false, 1 + 10, "Повтор блока 300 10.77.1.2"},
        RejectCase{"NoStatusEveryBlock", 1000, {{"every", NoStatus()}}, false, 10, "Повтор блока 256 10.77.1.2"},
        RejectCase{"SharedCounter", 600, {{"blocks", {{"0", {NoStatus(), NoStatus(), Rej(4)}}}}}, false, 3,
                   "! Недопустимая команда"}),
    [](const ::testing::TestParamInfo<RejectCase>& i) { return std::string(i.param.name); });

// A code outside the table gets a text of its own, never another code's.
TEST_F(FwUpload, UnknownCodeHasOwnText) {
    // Code 40 is outside the text table. BootErrorText must still give a text no table entry has,
    // and the failure line carries it with the device address and bus.
    SimLan sim(Scenario({{"every", Rej(40)}}));
    TKvControllerBoot e;
    const TKvBytes file = FwFile(300);
    const UploadRun r = Upload(e, &file);
    EXPECT_FALSE(r.ok);
    const std::string expected = "! " + BootErrorText(40) + " IP: " + SimLan::DevIp() + " Адр: 5";
    EXPECT_TRUE(Logged(r, expected)) << expected;
    for (const auto& t : BootErrorTexts) EXPECT_NE(BootErrorText(40), std::string(t));
}

// A block end that is only acknowledged fails through its exchange.
TEST_F(FwUpload, BlockEndOnlyAcknowledged) {
    // Four silent ends for block 0 of a two-block image: the block end is never confirmed, the
    // upload fails and no image is assembled.
    SimLan sim(Scenario({{"blocks", {{"0", {{{"end", "silent"}}, {{"end", "silent"}}, {{"end", "silent"}}, {{"end", "silent"}}}}}}}));
    TKvControllerBoot e;
    const TKvBytes file = FwFile(512);
    const UploadRun r = Upload(e, &file);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.statuses.back(), "Завершено c ошибкой");
    EXPECT_TRUE(kvtest::FwImages(sim, kBus).empty());
}

TEST_F(FwUpload, StopInTheMiddle) {
    SimLan sim(Scenario());
    TKvControllerBoot e;
    const TKvBytes file = FwFile(4096);
    size_t framesAtStop = 0;
    // Stops from inside the log callback the moment the 30% status appears, and records the frame
    // count the final check compares against.
    const UploadRun r = Upload(e, &file, false, [&](const std::string& s) {
        if (s.size() > 4 && s.substr(s.size() - 4) == "&30%") {
            StopAll = true;
            framesAtStop = kvtest::FwFramesSeen(sim).size();
        }
    });
    EXPECT_FALSE(r.ok);
    ASSERT_FALSE(r.statuses.empty());
    EXPECT_EQ(r.statuses.back(), "Операция прервана");
    EXPECT_EQ(std::count(r.statuses.begin(), r.statuses.end(), "30%"), 1);
    EXPECT_EQ(std::count(r.statuses.begin(), r.statuses.end(), "40%"), 0);
    EXPECT_TRUE(kvtest::FwImages(sim, kBus).empty());
    // Not one frame after the stop.
    EXPECT_LE(kvtest::FwFramesSeen(sim).size(), framesAtStop + 1);
}

// The real receive time-outs: 5 s for image frames, 10 s for block ends.
class TimeoutProbe : public TKvControllerBoot {
public:
    // Exposes the engine's receive timeout, which keeps the value set for the last frame sent.
    int TimeOut() const { return FIpTxRxTimeOut; }
};

TEST_F(FwUpload, RealReceiveTimeOuts) {
    // Puts the real timing back for this test only. TearDown restores it once more.
    BootTiming() = saved_;
    EXPECT_EQ(BootTiming().FwFrameTimeOutMs, 5000);
    EXPECT_EQ(BootTiming().FwBlockEndTimeOutMs, 10000);
    SimLan sim(Scenario());
    {
        TimeoutProbe e;
        const TKvBytes file = FwFile(100);
        ASSERT_TRUE(Upload(e, &file).ok);
        EXPECT_EQ(e.TimeOut(), 10000); // the last frame was a 0x15
    }
    {
        TimeoutProbe e;
        const TKvBytes file = FwFile(100);
        // Stops as soon as the 0% status is logged. StopAll stays set until TearDown.
        Upload(e, &file, false, [](const std::string& s) {
            if (s.find("&0%") != std::string::npos) StopAll = true;
        });
        EXPECT_EQ(e.TimeOut(), 5000); // stopped after the first frame, a 0x1D
    }
}

} // namespace

} // namespace fw_upload_test
