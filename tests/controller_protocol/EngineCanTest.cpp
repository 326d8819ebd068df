// The CAN exchange against the simulated converter: resends, acknowledgement
// and answer in either order, strays, foreign frames and foreign senders.
#include "EngineTestAccess.h"
#include "SimLan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace engine_can_test {

namespace {

using clk = std::chrono::steady_clock;
using json = nlohmann::json;

// Device description given to each simulator below: bus address 5 on the CAN side, and the values
// the decoded info answer is checked against (fw 3 and 7 become VerFw "3.7", hw 12 becomes
// TypeCntr "12").
const json kController5 = {{"serial", "00-03-FF-12-34-56"}, {"bus", 5}, {"ap", 1}, {"fw", {3, 7}}, {"hw", 12}};

// The CAN datagrams (16 bytes) the converter received, in order. With
// `expect`, waits (up to half a minute) until that many have been recorded, then
// a moment longer so that one too many shows as well.
std::vector<kvtest::SimRecord> CanRx(const kvtest::SimLan& sim, size_t expect = 0) {
    // Re-reads the simulator's record on each call, so the polling loop below sees datagrams that
    // arrive while it waits. Only 16-byte datagrams on the "main" socket are kept, so datagrams of
    // other lengths or on the simulator's other socket are left out.
    auto read = [&] {
        std::vector<kvtest::SimRecord> out;
        for (auto& r : sim.Received())
            if (r.bytes.size() == 16 && r.sock == "main") out.push_back(r);
        return out;
    };
    const auto end = clk::now() + std::chrono::seconds(30);
    // With expect at zero the loop is skipped and the current record comes back at once. Otherwise
    // it polls every 5 ms until the count is reached or 30 s have passed. It returns whatever it
    // has even if that is short, so the caller's size check reports the shortfall.
    while (expect && read().size() < expect && clk::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The extra 20 ms lets a datagram beyond the expected count arrive, so one resend too many
    // fails the size check instead of slipping by.
    if (expect) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read();
}

// One row of the exchange table: how the converter behaves, and the outcome expected from a single
// query of bus address 5.
struct ExchangeCase {
    const char* name;
    json can;             // converter behaviour for the query
    // Expected return value of SendCanCmd.
    bool result;
    // Expected number of 16-byte datagrams the converter receives, first send included; every one
    // must be byte-identical to the first.
    size_t sends;
    bool decoded;         // the info answer reached FContr_data
    bool otherHost = false; // the simulator's second socket sits on another address
};

TEST(CanExchange, OutcomeTable) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    // Each receive wait drops from the default 1000 ms to 150 ms, so rows that run to four sends
    // stay short.
    BootTiming().CanTimeOutMs = 150;
    // The rows show the rules. Success needs both the acknowledgement and the answer, in either
    // order, within the first two sends. An answer to the third or fourth send still fills
    // ContrData and stops further sends, yet the call returns false. Answers from another bus
    // address or another port do no harm when the right answer follows. Anything from another host
    // is ignored. A junk datagram first, or a foreign-bus answer ahead of an acknowledgement that
    // comes after the answer, leaves the call false after four sends.
    const std::vector<ExchangeCase> cases = {
        {"answer on the first send", json::object(), true, 1, true},
        {"answer on the second send", {{"ignore_first", 1}}, true, 2, true},
        {"answer on the third send is too late", {{"ignore_first", 2}}, false, 3, true},
        {"answer on the fourth send is too late", {{"ignore_first", 3}}, false, 4, true},
        {"silence: four sends", {{"silent", true}}, false, 4, false},
        {"acknowledgement before the answer", {{"ack", "before"}}, true, 1, true},
        {"acknowledgement after the answer", {{"ack", "after"}}, true, 1, true},
        {"acknowledgement only", {{"answer", false}}, false, 4, false},
        {"answer without acknowledgement", {{"ack", "none"}}, false, 4, true},
        {"duplicated acknowledgement", {{"ack_copies", 2}}, true, 1, true},
        {"one stray acknowledgement first", {{"stray_acks", 1}}, true, 1, true},
        {"two stray acknowledgements end the receive, the resend takes the queued ack and answer",
         {{"stray_acks", 2}}, true, 2, true},
        {"standard frame first, then ack and answer", {{"order", {"std", "ack", "answers"}}}, true, 1, true},
        {"junk datagram, answer, ack", {{"order", {"junk", "answers", "ack"}}}, false, 4, true},
        {"answer from another bus address, then ack and answer", {{"order", {"foreign_bus", "ack", "answers"}}}, true, 1, true},
        {"answer from another bus address before the answer", {{"foreign_bus", true}, {"ack", "after"}}, false, 4, true},
        {"converter answers from another port only", {{"foreign", "only"}}, true, 1, true},
        {"converter answers from another port and from 5001", {{"foreign", "before"}}, true, 1, true},
        {"ack from another port, answer from 5001", {{"order", {"foreign_ack", "answers"}}}, true, 1, true},
        {"answer from another port, ack from 5001", {{"order", {"foreign_answers", "ack"}}}, true, 1, true},
        {"another host only", {{"foreign", "only"}}, false, 4, false, true},
        {"another host first, then the converter", {{"foreign", "before"}}, true, 1, true, true},
        {"another host's ack and answer interleaved", {{"order", {"foreign_ack", "foreign_answers", "answers", "ack"}}},
         true, 1, true, true},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh simulator and engine, so the sequence number restarts and every
        // first datagram carries number 1, which the fixed hex below relies on.
        json sc = {{"controllers", {kController5}}, {"can", c.can}};
        // For otherHost rows the simulator's second socket is bound to another device-side
        // address, so its datagrams come from a different host rather than a different port.
        if (c.otherHost) sc["foreign_bind"] = kvtest::SimLan::DevAltIp(1);
        kvtest::SimLan sim(sc, 1);
        TestBoot boot;
        TCanReply reply{};
        // Bus address 5 and command 4 with no data, as an extended frame: the same frame as the
        // "query of controller 5" row of the layout test.
        const bool ok = boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 4, true, reply);
        EXPECT_EQ(ok, c.result) << c.name;
        const auto rx = CanRx(sim, c.sends);
        EXPECT_EQ(rx.size(), c.sends) << c.name;
        for (auto& r : rx) EXPECT_EQ(r.hex, rx[0].hex) << c.name << ": resends keep the datagram and its number";
        if (!rx.empty()) {
            // Equals the "query of controller 5" layout with sequence number 1.
            EXPECT_EQ(rx[0].hex, "0100018004001418F700000000000000") << c.name;
        }
        const auto& d = boot.ContrData();
        if (c.decoded) {
            EXPECT_EQ(d.BusAdr, 5) << c.name;
            EXPECT_EQ(d.TypeAp, "Турникет") << c.name;
            EXPECT_EQ(d.VerFw, "3.7") << c.name;
        } else {
            // When the info answer was not taken, VerFw stays empty, so a mere acknowledgement or
            // a foreign host's answer was not decoded.
            EXPECT_EQ(d.VerFw, "") << c.name;
        }
    }
}

// Runs with the default timing (1000 ms receive wait, four sends), so silence must cost about four
// full waits.
TEST(CanExchange, SilenceMeansFourSendsAboutOneSecondApart) {
    KV_REQUIRE_TEST_LAN();
    kvtest::SimLan sim({{"controllers", {kController5}}, {"can", {{"silent", true}}}}, 1);
    TestBoot boot;
    Reports rep;
    rep.Attach(boot);
    boot.NeedLog(true);
    TCanReply reply{};
    const auto t0 = clk::now();
    EXPECT_FALSE(boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 4, true, reply));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
    const auto rx = CanRx(sim);
    // Exactly four sends, as many as CanMaxSends allows, with no fifth after the last wait.
    ASSERT_EQ(rx.size(), 4u);
    for (size_t i = 1; i < rx.size(); ++i) {
        EXPECT_GE(rx[i].t_ms - rx[i - 1].t_ms, 900) << i; // receive times at the device: some jitter
        EXPECT_LT(rx[i].t_ms - rx[i - 1].t_ms, 3000) << i;   // about one second, not two
    }
    // At least four waits of about 1000 ms, with 50 ms of slack; the upper bound only catches a
    // much longer exchange.
    EXPECT_GE(ms, 3950);
    EXPECT_LT(ms, 12000);
    // Giving up after the last send must leave this line in the log.
    EXPECT_TRUE(rep.Logged("NerrUdp > NerrUdpConst"));
}

// The reply follows the command sent. Command 3, the identity query of the layout test, also fills
// TypeCntr and Sid.
TEST(CanExchange, ReplyBytes) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().CanTimeOutMs = 150;
    kvtest::SimLan sim({{"controllers", {kController5}}}, 1);
    TestBoot boot;
    TCanReply reply{};
    ASSERT_TRUE(boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 4, true, reply));
    EXPECT_EQ(reply, (TCanReply{6, 4, 0, 4}));
    ASSERT_TRUE(boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 3, true, reply));
    EXPECT_EQ(reply, (TCanReply{6, 3, 0, 3}));
    // hw 12 from kController5 comes back as TypeCntr "12".
    EXPECT_EQ(boot.ContrData().TypeCntr, "12");
    // Sid holds the serial's six pairs in reverse order, last pair first, as in the discovery
    // answer and settings packet layouts.
    EXPECT_EQ(boot.ContrData().Sid, (TContrSid{0x56, 0x34, 0x12, 0xFF, 0x03, 0x00}));
}

// Sequence numbers carry on from one exchange to the next on the same engine.
TEST(CanExchange, SequenceNumbersRunOnAndWrap) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().CanTimeOutMs = 150;
    kvtest::SimLan sim({{"controllers", {kController5}}}, 1);
    TestBoot boot;
    TCanReply reply{};
    boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 4, true, reply);
    boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 4, true, reply);
    // Forces the counter so that the next send uses 65535 and the one after it wraps.
    boot.Seq() = 65534;
    boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 4, true, reply);
    EXPECT_TRUE(boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 4, true, reply));
    const auto rx = CanRx(sim);
    ASSERT_EQ(rx.size(), 4u);
    // The first two bytes of each datagram are the sequence number, low byte first: 1, 2, 65535,
    // then 1 again rather than 0.
    EXPECT_EQ(rx[0].hex.substr(0, 4), "0100");
    EXPECT_EQ(rx[1].hex.substr(0, 4), "0200");
    EXPECT_EQ(rx[2].hex.substr(0, 4), "FFFF");
    EXPECT_EQ(rx[3].hex.substr(0, 4), "0100");
}

TEST(CanExchange, StopAllEndsTheExchangeAndSendsNoMore) {
    KV_REQUIRE_TEST_LAN();
    // A silent converter keeps the exchange in its receive wait.
    kvtest::SimLan sim({{"controllers", {kController5}}, {"can", {{"silent", true}}}}, 1);
    TestBoot boot;
    boot.TimeOut() = 30000; // a wait the stop does not cut short would show
    // Set before StopAll is raised, so the check below can tell that the call did not return
    // before the stop.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        sim.WaitRx(1);  // the first send is out: the exchange waits
        stopped = true;
        StopAll = true;
    });
    TCanReply reply{};
    const auto t0 = clk::now();
    // Returns false once the flag is seen, instead of waiting out the 30 s time-out or resending.
    EXPECT_FALSE(boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 4, true, reply));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
    EXPECT_TRUE(stopped) << "ended before the stop";
    stopper.join();
    EXPECT_LT(ms, 10000);
    // The stop also prevents any resend.
    EXPECT_EQ(CanRx(sim).size(), 1u);
    // With the flag still raised nothing goes out at all.
    EXPECT_FALSE(boot.SendCanCmd(sim.devIp(), 5, 6, nullptr, 0, 4, true, reply));
    EXPECT_EQ(CanRx(sim).size(), 1u);
    // StopAll is shared state, so it is lowered here and later tests start with it down.
    StopAll = false;
}

TEST(CanExchange, UnreachableConverterIsALogLine) {
    KV_REQUIRE_TEST_LAN();
    TestBoot boot;
    Reports rep;
    rep.Attach(boot);
    TCanReply reply{};
    EXPECT_FALSE(boot.SendCanCmd("10.99.0.1", 5, 6, nullptr, 0, 4, true, reply)); // no route in the test LAN
    EXPECT_TRUE(rep.Logged("Ощибка отправки данных для 10.99.0.1"));
    // An empty address fails as well; only the return value is checked here.
    EXPECT_FALSE(boot.SendCanCmd("", 5, 6, nullptr, 0, 4, true, reply));
}

// A reboot goes out once, with no resend, whether the converter stays silent or answers;
// ContrReboot returns false in both rows.
TEST(Reboot, SentOnceEvenWithoutAnswer) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().CanTimeOutMs = 150;
    struct Case {
        const char* name;
        json can;
        int bus;
        uint8_t channel;
        const char* hex;
    } cases[] = {
        {"power channel 2 of controller 7, silent", {{"silent", true}}, 7, 2, "0100028021001C04D602000000000000"},
        {"controller 7 itself, acknowledged", json::object(), 7, 255, "0100028021001C04D9FF000000000000"},
    };
    for (const auto& c : cases) {
        // The controller moves to bus address 7 so that the reboot targets an address other than
        // the 5 used elsewhere.
        json ctrl = kController5;
        ctrl["bus"] = 7;
        kvtest::SimLan sim({{"controllers", {ctrl}}, {"can", c.can}}, 1);
        TKvControllerBoot boot;
        StopAll = true; // lowered by the reboot
        EXPECT_FALSE(boot.ContrReboot(sim.devIp(), std::to_string(c.bus), c.channel)) << c.name;
        const auto rx = CanRx(sim);
        // One datagram only: even silence brings no resend.
        ASSERT_EQ(rx.size(), 1u) << c.name;
        // Channel 255 addresses the controller itself; the channel 2 datagram equals the reboot
        // row of the layout test.
        EXPECT_EQ(rx[0].hex, c.hex) << c.name;
    }
}

// Bus addresses outside 0..255 and text that is not a plain number are refused by both ContrReboot
// overloads, with a log line and no datagram.
TEST(Reboot, BusAddressOutOfRangeSendsNothing) {
    KV_REQUIRE_TEST_LAN();
    kvtest::SimLan sim({{"controllers", {kController5}}}, 1);
    for (int bad : {256, 261, -1, 1000}) {
        TKvControllerBoot boot;
        Reports rep;
        rep.Attach(boot);
        boot.ContrReboot(sim.devIp(), bad, 255);
        EXPECT_TRUE(rep.Logged("Неверный адрес контроллера на шине")) << bad;
    }
    for (const char* bad : {"256", "abc", "", "5x", "-5"}) {
        TKvControllerBoot boot;
        Reports rep;
        rep.Attach(boot);
        boot.ContrReboot(sim.devIp(), std::string(bad), 255);
        EXPECT_TRUE(rep.Logged("Неверный адрес контроллера на шине")) << bad;
    }
    // Gives any datagram sent by mistake time to arrive before the record is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sim.Received().empty());
}

} // namespace

// An engine whose window is closing: Abort, from another thread, ends the
// running wait at once, whatever the operation.
TEST(EngineAbort, CutsTheRunningWaitShort) {
    KV_REQUIRE_TEST_LAN();
    struct Case {
        const char* name;
        std::function<void(TestBoot&, const std::string&)> run; // about 4 s or more toward a silent device
    };
    const Case cases[] = {
        {"controller query",
         [](TestBoot& b, const std::string& ip) {
             TCanReply reply{};
             EXPECT_FALSE(b.SendCanCmd(ip, 5, 6, nullptr, 0, 4, true, reply));
         }},
        {"reader identity",
         [](TestBoot& b, const std::string& ip) {
             std::string id = "old";
             EXPECT_FALSE(b.GetRdrData(ip, 0, id));
             // A failed identity read leaves the caller's string unchanged.
             EXPECT_EQ(id, "old");
         }},
    };
    // Waits far longer than the abort may take, so that one it does not cut
    // short shows whatever the speed of the machine.
    ScopedTiming timing;
    // Both the reader's answer wait and, below, the engine time-out are raised to 30 s.
    BootTiming().RdrIdAnswerMs = 30000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No controllers and a silent CAN side, so nothing answers either request.
        kvtest::SimLan sim({{"can", {{"silent", true}}}}, 1);
        TestBoot boot;
        boot.TimeOut() = 30000;
        std::atomic<bool> aborted{false};
        // Abort comes from another thread, and only once the device has received the request.
        std::thread closer([&] {
            sim.WaitRx(1);  // the request is out: the operation waits
            aborted = true;
            boot.Abort();
        });
        const auto t0 = clk::now();
        c.run(boot, sim.devIp());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
        // Set before Abort, so a true value proves the operation was still running when the abort
        // came.
        EXPECT_TRUE(aborted) << "ended before the abort";
        closer.join();
        EXPECT_LT(ms, 10000);
        // The engine keeps its aborted state after the call returns.
        EXPECT_TRUE(boot.Aborted());
    }
}

} // namespace engine_can_test
