// IP text helpers, frame and packet layouts: no network involved.
#include "EngineTestAccess.h"

#include <gtest/gtest.h>

#include <cstring>

namespace engine_helpers_test {

namespace {

// Uppercase hex of n bytes, two digits per byte with the high nibble first, in the same form as
// the expected strings.
std::string HexOf(const uint8_t* b, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

struct IpCase {
    const char* text;
    // Expected result of IpStrInvalid; true means the text is refused.
    bool invalid;
};

TEST(IpHelpers, IpStrInvalidTable) {
    // The table shows the rules. Empty text is not flagged. There must be exactly four groups of
    // digits, each 0..255, with no spaces, commas or extra dots. A group of only zeros may be any
    // length, but a non-zero group may not start with 0. The first group may not be zero.
    const IpCase cases[] = {
        {"", false},
        {"192.168.0.1", false},
        {"10.00.0.1", false},
        {"1.2.3.0000", false},
        {"255.255.255.255", false},
        {"1.0.0.0", false},
        {"1.2.3.000000000", false},
        {"0.1.2.3", true},
        {"10.01.0.1", true},
        {"256.1.1.1", true},
        {"1.2.3.256", true},
        {"1.2.3", true},
        {"1.2.3.4.", true},
        {"1..2.3", true},
        {"1234.1.1.1", true},
        {"1.2.3.0004", true},
        {" 1.2.3.4", true},
        {"1.2.3.4 ", true},
        {".1.2.3", true},
        {"1.2.3.", true},
        {"1.2.3.4.5", true},
        {"a.b.c.d", true},
        {"1.1234.1.1", true},
        {"1.1.1234.1", true},
        {"1.2.3.99999999999999999999", true},
        {"1,2.3.4", true},
        {"01.2.3.4", true},
        {"1.2.03.4", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IpStrInvalid(c.text), c.invalid) << '"' << c.text << '"';
}

TEST(IpHelpers, HexStrToIntTable) {
    // Two hex digits in either case. Empty text, a non-hex digit, a trailing space or a sign give
    // -1.
    const std::pair<const char*, long long> cases[] = {
        {"0A", 10}, {"ff", 255}, {"FF", 255}, {"00", 0}, {"1f", 31}, {"", -1}, {"G1", -1}, {"1 ", -1}, {"-1", -1},
    };
    for (const auto& [text, v] : cases) EXPECT_EQ(HexStrToInt(text), v) << '"' << text << '"';
}

TEST(IpHelpers, HostToIpDottedIsNetworkOrder) {
    // The bytes of the result in memory are the dotted groups in written order, which is network
    // order.
    const uint32_t a = HostToIp("10.1.2.3");
    uint8_t b[4];
    std::memcpy(b, &a, 4);
    EXPECT_EQ(b[0], 10);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[2], 2);
    EXPECT_EQ(b[3], 3);
    EXPECT_EQ(HostToIp(""), 0xFFFFFFFFu);
}

TEST(IpHelpers, StrictDottedForDeviceValues) {
    // A separate check from IpStrInvalid: unlike it, empty text fails and a zero first group
    // passes. Zero runs such as 0000 pass, while names, short forms, hex prefixes, spaces and
    // extra dots fail.
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.50", true}, {"0.0.0.0", true},   {"1.2.3.0000", true}, {"255.255.255.255", true},
        {"", false},            {"localhost", false}, {"1.2.3", false},     {"1.2.3.256", false},
        {"0x1.2.3.4", false},   {" 1.2.3.4", false},  {"1.2.3.4.", false},  {"1..2.3", false},
    };
    for (const auto& [text, ok] : cases) {
        uint32_t a = 0;
        EXPECT_EQ(DottedIpToNet(text, a), ok) << '"' << text << '"';
    }
    // Round trip: converting back gives the same text.
    uint32_t a = 0;
    ASSERT_TRUE(DottedIpToNet("192.168.1.50", a));
    EXPECT_EQ(NetToDottedIp(a), "192.168.1.50");
}

TEST(IpHelpers, BusAddressRange) {
    // Accepts 0..255, with surrounding spaces allowed. Values out of range, signed, empty,
    // non-numeric, in exponent form or overflowing are refused.
    const std::tuple<const char*, bool, int> cases[] = {
        {"0", true, 0},      {"5", true, 5},    {"255", true, 255}, {" 7 ", true, 7}, {"256", false, 0},
        {"-1", false, 0},    {"", false, 0},    {"abc", false, 0},  {"1e2", false, 0}, {"261", false, 0},
        {"99999999999", false, 0},
    };
    for (const auto& [text, ok, v] : cases) {
        // 42 is a marker: a refused text must leave the output untouched.
        uint8_t b = 42;
        EXPECT_EQ(BusAdrFromText(text, b), ok) << '"' << text << '"';
        EXPECT_EQ(b, ok ? v : 42) << '"' << text << '"';
    }
}

TEST(SharedDefinitions, StatusLineAndTables) {
    // The status line is the address, the bus address and the text, each preceded by &; the bus
    // address may be given as a number or as text.
    EXPECT_EQ(BootStatusLine("192.168.0.5", 3, "40%"), "&192.168.0.5&3&40%");
    EXPECT_EQ(BootStatusLine("10.0.0.1", "7", "_1Завершено"), "&10.0.0.1&7&_1Завершено");
    // Known type codes have their own names. An unknown code falls back to a numbered text, and so
    // does an unknown error code.
    EXPECT_EQ(AccessPointTypeText(0), "Дверь");
    EXPECT_EQ(AccessPointTypeText(6), "Шкафчики");
    EXPECT_EQ(AccessPointTypeText(7), "Тип 7");
    EXPECT_EQ(BootErrorText(16), "Ошибка SID");
    EXPECT_EQ(BootErrorText(17), "Ошибка 17");
    // Defaults of a fresh TBootTiming, which the real-timing bounds of the exchange and discovery
    // tests depend on.
    const TBootTiming t;
    EXPECT_EQ(t.LanWaitMs, 2000);
    EXPECT_EQ(t.LanReadMs, 100);
    EXPECT_EQ(t.IpWaitMs, 1500);
    EXPECT_EQ(t.CanTimeOutMs, 1000);
    EXPECT_EQ(t.CanMaxSends, 4);
    EXPECT_EQ(t.FwFrameTimeOutMs, 5000);
    EXPECT_EQ(t.FwBlockEndTimeOutMs, 10000);
}

// --- frames ------------------------------------------------------------------

struct FrameCase {
    const char* name;
    uint8_t bus, type, cmd;
    std::vector<uint8_t> data;
    // Only extended frames get the sum check below.
    bool extended;
    const char* hex; // with sequence number 1
};

TEST(CanFrames, LayoutTable) {
    // Expected hex may contain spaces for readability; they are removed before comparison.
    const FrameCase cases[] = {
        {"query of controller 5", 5, 6, 4, {}, true, "01000180040014 18F700000000000000"},
        {"reboot of power channel 2 of controller 7", 7, 1, 0x21, {2}, true, "0100028021001C04D602000000000000"},
        {"bus enumeration", 0, 3, 0, {}, false, "01000000000300000000000000000000"},
        {"query of serial tail 12-34-56", 0, 3, 0, {0x56, 0x34, 0x12, 0, 0, 0}, false,
         "01000600000300005634120000000000"},
        {"identity of controller 5", 5, 6, 3, {}, true, "01000180030014 18F800000000000000"},
        {"reboot of controller 1 itself", 1, 1, 0x21, {255}, true, "01000280210004 04DF FF000000000000"},
    };
    for (const auto& c : cases) {
        const TCanFrame f = TestBoot::BuildCanFrame(c.bus, c.type, c.data.empty() ? nullptr : c.data.data(),
                                                    static_cast<uint8_t>(c.data.size()), c.cmd, c.extended);
        uint8_t dg[16];
        // Sequence number 1, which is why every expected string starts with 0100.
        TestBoot::PackCanFrame(1, f, dg);
        std::string want;
        for (const char* p = c.hex; *p; ++p)
            if (*p != ' ') want += *p;
        EXPECT_EQ(HexOf(dg, 16), want) << c.name;
        if (c.extended) {
            // bus address + host address + command + data add up to 0
            uint8_t s = static_cast<uint8_t>(c.bus + HostAdr + c.cmd);
            // Adds the frame's Dlc data bytes; the uint8_t casts make the sum wrap modulo 256.
            for (int i = 0; i < f.Dlc; ++i) s = static_cast<uint8_t>(s + f.Data[static_cast<size_t>(i)]);
            EXPECT_EQ(s, 0) << c.name;
        }
    }
}

TEST(CanFrames, SequenceNumberNeverZero) {
    TestBoot b;
    // A fresh engine starts at 0, and 0 is never handed out: the first number is 1, and 1 also
    // follows 65535.
    EXPECT_EQ(b.Seq(), 0);
    EXPECT_EQ(b.NextSeqNum(), 1);
    EXPECT_EQ(b.NextSeqNum(), 2);
    b.Seq() = 65534;
    EXPECT_EQ(b.NextSeqNum(), 65535);
    EXPECT_EQ(b.NextSeqNum(), 1);
}

// --- discovery answer ----------------------------------------------------------

TEST(LanAnswer, DecodesFieldsAndKey) {
    // A 46-byte answer. The expectations tie the leading bytes to Ip, MASK and GW, and the six
    // bytes 56 34 12 FF 03 00 to the serial, written in reverse pair order.
    uint8_t a[46] = {192, 168, 1, 50, 255, 255, 255, 0, 192, 168, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x89, 0x13,
                     0x56, 0x34, 0x12, 0xFF, 0x03, 0x00, 0, 7, 2, 15,
                     10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 3, 10, 0, 0, 4, 0, 0};
    TControllerData r;
    // ParseLanAnswer leaves Adapter empty; the discovery tests show GetDataFromLan filling it from
    // the receiving interface.
    TestBoot::ParseLanAnswer(a, 46, r);
    EXPECT_EQ(r.Ip, "192.168.1.50");
    EXPECT_EQ(r.MASK, "255.255.255.0");
    EXPECT_EQ(r.GW, "192.168.1.1");
    EXPECT_EQ(r.Port, "5001");
    EXPECT_EQ(r.Sid, "00-03-FF-12-34-56");
    EXPECT_EQ(r.Hw, "7");
    EXPECT_EQ(r.Fw, "2.15");
    EXPECT_TRUE(r.IsConv);
    EXPECT_EQ(r.IP1, "10.0.0.1");
    EXPECT_EQ(r.IP4, "10.0.0.4");
    EXPECT_TRUE(r.Adapter.empty());
    TControllerData s;
    // Given only the first 30 bytes of the same buffer, the extra addresses stay empty.
    TestBoot::ParseLanAnswer(a, 30, s);
    EXPECT_TRUE(s.IP1.empty());
    EXPECT_TRUE(s.IP4.empty());
}

// --- settings packet -----------------------------------------------------------

TEST(SettingsPacket, BytesOfTheExample) {
    TestBoot b;
    // ExampleSettingsRecord is the fixture behind the expected bytes below.
    const TControllerData r = ExampleSettingsRecord();
    std::array<uint8_t, 42> p{};
    int len = 0;
    ASSERT_TRUE(b.BuildNetSettings(r, p, len));
    EXPECT_EQ(len, 42);
    // The 16 FF bytes are the slots for IP1 to IP4, which FurtherAddressesAndOddSerial shows are
    // FF when unset.
    EXPECT_EQ(HexOf(p.data(), 42), "C0A80132FFFFFF00C0A80101FFFFFFFF8913563412FF0300"
                                   "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
                                   "FFD9");
    // ByteSum over all 42 bytes must be 0.
    EXPECT_EQ(TestBoot::ByteSum(p.data(), 42), 0);
}

TEST(SettingsPacket, FurtherAddressesAndOddSerial) {
    TestBoot b;
    TControllerData r;
    r.Ip = "10.0.0.2";
    r.MASK = "255.0.0.0";
    r.GW = "0.0.0.0";
    // A serial with a non-hexadecimal pair and mixed case, to show how the pairs are read.
    r.Sid = "00-03-ZZ-0a-0B-0C";
    r.IP2 = "1.2.3.4";
    std::array<uint8_t, 42> p{};
    int len = 0;
    ASSERT_TRUE(b.BuildNetSettings(r, p, len));
    EXPECT_EQ(HexOf(p.data() + 18, 6), "0C0B0AFF0300"); // a pair that is not hexadecimal gives FF
    // Only IP2 is set, so its four bytes fill the second slot and the other slots stay FF.
    EXPECT_EQ(HexOf(p.data() + 24, 16), "FFFFFFFF01020304FFFFFFFFFFFFFFFF");
    EXPECT_EQ(TestBoot::ByteSum(p.data(), 42), 0);
}

TEST(SettingsPacket, RefusesWhatCannotGoToADevice) {
    struct Case {
        const char* name;
        TControllerData r;
    };
    // Every case starts from the valid example and breaks exactly one field.
    auto base = [] { return ExampleSettingsRecord(); };
    std::vector<Case> cases;
    auto add = [&](const char* n, auto f) {
        TControllerData r = base();
        f(r);
        cases.push_back({n, r});
    };
    add("empty address", [](TControllerData& r) { r.Ip = ""; });
    add("empty mask", [](TControllerData& r) { r.MASK = ""; });
    add("empty gateway", [](TControllerData& r) { r.GW = ""; });
    add("host name as address", [](TControllerData& r) { r.Ip = "localhost"; });
    add("short form", [](TControllerData& r) { r.GW = "192.168.1"; });
    add("group above 255", [](TControllerData& r) { r.MASK = "255.255.256.0"; });
    add("bad further address", [](TControllerData& r) { r.IP3 = "gateway"; });
    add("short serial", [](TControllerData& r) { r.Sid = "00-03-FF"; });
    for (auto& c : cases) {
        TestBoot b;
        Reports rep;
        rep.Attach(b);
        std::array<uint8_t, 42> p{};
        // Starts at -1, so the check below proves that a refusal sets len to 0.
        int len = -1;
        EXPECT_FALSE(b.BuildNetSettings(c.r, p, len)) << c.name;
        EXPECT_EQ(len, 0) << c.name;
        // Exactly one log line for each refusal.
        ASSERT_EQ(rep.log.size(), 1u) << c.name;
        EXPECT_TRUE(rep.Logged("Настройки для ")) << c.name;
    }
}

} // namespace

} // namespace engine_helpers_test
