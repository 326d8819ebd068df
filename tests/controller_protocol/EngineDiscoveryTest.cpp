// LAN discovery end to end: the engine in the tool namespace, simulated
// devices in the two device namespaces.
#include "EngineTestAccess.h"
#include "SimLan.h"

#include <gtest/gtest.h>

#include <thread>

namespace engine_discovery_test {

namespace {

using clk = std::chrono::steady_clock;
using json = nlohmann::json;

// Milliseconds elapsed since t0 on the steady clock.
long long MsSince(clk::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

// Discovery entry for a simulated device, with a fixed mask, gateway, hw 7 and fw 2.5. Keys in
// extra overwrite or add to these, which is how rows add sum_error, len, ips or copies.
json Device(const std::string& ip, const std::string& mac, json extra = json::object()) {
    json d = {{"ip", ip}, {"mask", "255.255.255.0"}, {"gw", "10.77.1.1"}, {"mac", mac}, {"hw", 7}, {"fw", {2, 5}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
}

// Takes its argument by value and returns it sorted, so address lists compare regardless of order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The real timing: two local addresses, about 2 s on each, progress texts.
TEST(Discovery, TwoInterfacesRealTiming) {
    KV_REQUIRE_TEST_LAN();
    // One simulator on each device link, each with one device; the serials differ in the last
    // three pairs, which gives keys 123456 and ABCDEF.
    kvtest::SimLan sim1({{"discovery", {Device(kvtest::SimLan::DevIp(1), "00-03-FF-12-34-56")}}}, 1);
    kvtest::SimLan sim2({{"discovery", {Device(kvtest::SimLan::DevIp(2), "00-03-FF-AB-CD-EF")}}}, 2);
    const auto addrs = TNetClient::GetLocalAddress();
    // The tool namespace must have exactly these two local addresses for the rest of the test to
    // hold.
    ASSERT_EQ(Sorted(addrs), Sorted({kvtest::SimLan::ToolIp(1), kvtest::SimLan::ToolIp(2)}));

    TKvControllerBoot boot;
    Reports rep;
    rep.Attach(boot);
    TControllerDict data;
    const auto t0 = clk::now();
    // Default timing: LanWaitMs is 2000 on each interface.
    EXPECT_TRUE(boot.GetDataFromLan(data));
    const auto total = MsSince(t0);

    // One progress report per interface, numbered 1 and 2 of 2 and naming the address in
    // GetLocalAddress order, then (0, empty, 0) when the search ends.
    ASSERT_EQ(rep.progress.size(), 3u);
    EXPECT_EQ(rep.progress[0], std::make_tuple(1, "Ищем на интерфейсе: " + addrs[0], 2));
    EXPECT_EQ(rep.progress[1], std::make_tuple(2, "Ищем на интерфейсе: " + addrs[1], 2));
    EXPECT_EQ(rep.progress[2], std::make_tuple(0, std::string(), 0));
    // The time between two progress reports is the time spent listening on one interface.
    const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(rep.progressAt[1] - rep.progressAt[0]).count();
    const auto second = std::chrono::duration_cast<std::chrono::milliseconds>(rep.progressAt[2] - rep.progressAt[1]).count();
    // At least the 2000 ms listen, less 50 ms of slack; staying below 5000 shows the wait is not
    // doubled.
    EXPECT_GE(first, 1950);
    EXPECT_LT(first, 5000);  // about 2 s, not twice that
    EXPECT_GE(second, 1950);
    EXPECT_LT(second, 5000);
    EXPECT_LT(total, 10000);

    ASSERT_EQ(data.size(), 2u);
    // The key is the serial's last three pairs joined, so 00-03-FF-12-34-56 gives 123456.
    const auto& a = data.at("123456");
    EXPECT_EQ(a.Ip, kvtest::SimLan::DevIp(1));
    EXPECT_EQ(a.MASK, "255.255.255.0");
    EXPECT_EQ(a.GW, "10.77.1.1");
    // 5001, although the Device entry sets no port.
    EXPECT_EQ(a.Port, "5001");
    EXPECT_EQ(a.Sid, "00-03-FF-12-34-56");
    EXPECT_EQ(a.Hw, "7");
    EXPECT_EQ(a.Fw, "2.5");
    EXPECT_TRUE(a.IsConv);
    // Adapter joins the tool-side address the answer came in on and the device address with a
    // backslash.
    EXPECT_EQ(a.Adapter, kvtest::SimLan::ToolIp(1) + "\\" + kvtest::SimLan::DevIp(1));
    EXPECT_EQ(data.at("ABCDEF").Adapter, kvtest::SimLan::ToolIp(2) + "\\" + kvtest::SimLan::DevIp(2));

    // Each device got exactly the two bytes "KV" as a broadcast from the
    // tool-side address of its own link.
    for (int lan : {1, 2}) {
        const auto rx = (lan == 1 ? sim1 : sim2).Received();
        ASSERT_EQ(rx.size(), 1u) << lan;
        EXPECT_EQ(rx[0].hex, "4B56");
        EXPECT_EQ(rx[0].to, "255.255.255.255");
        // peer is address:port; only the address part is compared.
        EXPECT_EQ(rx[0].peer.substr(0, rx[0].peer.find(':')), kvtest::SimLan::ToolIp(lan));
    }
}

// One row: what the device on LAN 1 answers, and the dictionary expected afterwards.
struct AnswerCase {
    const char* name;
    json answers;                             // discovery entries of the device on LAN 1
    std::map<std::string, TControllerData> want; // key -> fields checked (Ip, Sid, IP1..IP4)
};

TEST(Discovery, AnswerTable) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    // A 400 ms listen keeps the table's rows short.
    BootTiming().LanWaitMs = 400;
    const std::string dev = kvtest::SimLan::DevIp(1);
    // Builds an expected record; IP1 to IP4 are filled only when all four are given, as in a
    // 46-byte answer, and stay empty otherwise.
    auto rec = [](std::string ip, std::string sid, std::vector<std::string> ips = {}) {
        TControllerData r;
        r.Ip = ip;
        r.Sid = sid;
        if (ips.size() == 4) {
            r.IP1 = ips[0];
            r.IP2 = ips[1];
            r.IP3 = ips[2];
            r.IP4 = ips[3];
        }
        return r;
    };
    // Only 30- and 46-byte answers with a correct sum are kept. Any other length, a sum off by
    // one, or garbage adds nothing. A later answer with a key already present replaces the earlier
    // record, and copies of one answer make one entry.
    const std::vector<AnswerCase> cases = {
        {"30-byte answer", {Device(dev, "00-03-FF-12-34-56")}, {{"123456", rec(dev, "00-03-FF-12-34-56")}}},
        {"46-byte answer fills IP1 to IP4",
         {Device(dev, "00-03-FF-12-34-56", {{"ips", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}}})},
         {{"123456", rec(dev, "00-03-FF-12-34-56", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})}}},
        {"checksum off by one is ignored", {Device(dev, "00-03-FF-12-34-56", {{"sum_error", 1}})}, {}},
        {"31 bytes are ignored", {Device(dev, "00-03-FF-12-34-56", {{"len", 31}})}, {}},
        {"45 bytes are ignored", {Device(dev, "00-03-FF-12-34-56", {{"len", 45}})}, {}},
        {"garbage is ignored", {{{"raw", "00"}}, {{"raw", std::string(200, 'F')}}}, {}},
        {"several devices",
         {Device("192.168.7.7", "00-03-FF-00-00-01"), Device("192.168.7.8", "00-03-FF-00-00-02"),
          Device("192.168.7.9", "00-03-FF-00-00-03", {{"sum_error", 3}})},
         {{"000001", rec("192.168.7.7", "00-03-FF-00-00-01")}, {"000002", rec("192.168.7.8", "00-03-FF-00-00-02")}}},
        {"a later answer with the same key replaces the earlier one",
         {Device("192.168.7.7", "00-03-FF-12-34-56"), Device("192.168.7.8", "00-03-FF-12-34-56")},
         {{"123456", rec("192.168.7.8", "00-03-FF-12-34-56")}}},
        {"duplicated answer is listed once", {Device(dev, "00-03-FF-12-34-56", {{"copies", 3}})},
         {{"123456", rec(dev, "00-03-FF-12-34-56")}}},
    };
    for (const auto& c : cases) {
        kvtest::SimLan sim({{"discovery", c.answers}}, 1);
        TKvControllerBoot boot;
        TControllerDict data;
        // Only the dictionary is checked here, not the return value.
        boot.GetDataFromLan(data);
        // Size is checked first, so an entry made from an answer that should have been ignored
        // fails the row.
        ASSERT_EQ(data.size(), c.want.size()) << c.name;
        for (const auto& [k, w] : c.want) {
            ASSERT_TRUE(data.count(k)) << c.name << " key " << k;
            const auto& got = data.at(k);
            EXPECT_EQ(got.Ip, w.Ip) << c.name;
            EXPECT_EQ(got.Sid, w.Sid) << c.name;
            EXPECT_EQ(got.IP1, w.IP1) << c.name;
            EXPECT_EQ(got.IP2, w.IP2) << c.name;
            EXPECT_EQ(got.IP3, w.IP3) << c.name;
            EXPECT_EQ(got.IP4, w.IP4) << c.name;
            // The expected Adapter uses the record's own Ip, so in the several-devices rows it is
            // the reported address, not the simulator's.
            EXPECT_EQ(got.Adapter, kvtest::SimLan::ToolIp(1) + "\\" + w.Ip) << c.name;
        }
    }
}

TEST(Discovery, DeviceOnTwoInterfacesIsListedOnceWithTheLaterAdapter) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().LanWaitMs = 300;
    // Both links answer with the same serial, so both answers share key 123456.
    kvtest::SimLan sim1({{"discovery", {Device("192.168.9.9", "00-03-FF-12-34-56")}}}, 1);
    kvtest::SimLan sim2({{"discovery", {Device("192.168.9.9", "00-03-FF-12-34-56")}}}, 2);
    TKvControllerBoot boot;
    TControllerDict data;
    // A record placed beforehand must survive: the search adds to the dictionary and does not
    // clear it.
    data["OLD"] = TControllerData{};
    boot.GetDataFromLan(data);
    ASSERT_EQ(data.size(), 2u); // what was there stays
    const auto last = TNetClient::GetLocalAddress().back();
    // Interfaces are searched in GetLocalAddress order, so the answer from the last one overwrites
    // the first.
    EXPECT_EQ(data.at("123456").Adapter, last + "\\192.168.9.9");
}

TEST(Discovery, StopDuringFirstInterfaceSendsNothingToTheSecond) {
    KV_REQUIRE_TEST_LAN();
    kvtest::SimLan sim1({{"discovery", {Device(kvtest::SimLan::DevIp(1), "00-03-FF-12-34-56")}}}, 1);
    kvtest::SimLan sim2({{"discovery", {Device(kvtest::SimLan::DevIp(2), "00-03-FF-AB-CD-EF")}}}, 2);
    TKvControllerBoot boot;
    Reports rep;
    rep.Attach(boot);
    TControllerDict data;
    ScopedTiming timing;
    BootTiming().LanWaitMs = 20000; // a wait the stop does not cut short would show
    StopAll = true; // lowered by the search itself
    // Waits up to 30 s for the first broadcast on either link, then 1 s more so the first device's
    // answer is taken in, then raises the stop during the first interface's listen.
    std::thread stopper([&] {
        // The broadcast is out on the first interface; its device's answer
        // (sent at once) is given ample time to be taken in.
        for (int i = 0; i < 3000 && sim1.Received().empty() && sim2.Received().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        StopAll = true;
    });
    const auto t0 = clk::now();
    boot.GetDataFromLan(data);
    const auto ms = MsSince(t0);
    stopper.join();
    // StopAll is shared with later tests, so it is lowered again here.
    StopAll = false;
    EXPECT_LT(ms, 10000);
    // Only the first interface's report and the closing reset appear; the second interface is
    // never announced.
    ASSERT_EQ(rep.progress.size(), 2u);
    EXPECT_EQ(std::get<0>(rep.progress[0]), 1);
    EXPECT_EQ(rep.progress[1], std::make_tuple(0, std::string(), 0));
    // Which simulator counts as first depends on the order GetLocalAddress returns.
    const auto first = TNetClient::GetLocalAddress().front();
    auto& firstSim = first == kvtest::SimLan::ToolIp(1) ? sim1 : sim2;
    auto& otherSim = first == kvtest::SimLan::ToolIp(1) ? sim2 : sim1;
    // The first link got its one broadcast; the other got nothing at all.
    EXPECT_EQ(firstSim.Received().size(), 1u);
    EXPECT_TRUE(otherSim.Received().empty());
    EXPECT_EQ(data.size(), 1u); // what was found so far stays
}

TEST(Discovery, ByIpTakesTheReportedAddressAsAdapter) {
    KV_REQUIRE_TEST_LAN();
    kvtest::SimLan sim({{"discovery", {Device("192.168.5.5", "00-03-FF-12-34-56")}}}, 1);
    ScopedTiming timing;
    // A 20 s wait, so a return well under 10 s shows the answer ends it.
    BootTiming().IpWaitMs = 20000;
    TKvControllerBoot boot;
    TControllerDict data;
    const auto t0 = clk::now();
    EXPECT_TRUE(boot.GetDataFromIP(sim.devIp(), data));
    EXPECT_LT(MsSince(t0), 10000); // the answer ends the wait
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data.at("123456").Adapter, "\\192.168.5.5");
    EXPECT_EQ(data.at("123456").Ip, "192.168.5.5");
    // A single datagram with the same two bytes as the broadcast.
    const auto rx = sim.Received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].to, sim.devIp()); // sent to the address, not broadcast
    EXPECT_EQ(rx[0].hex, "4B56");
}

TEST(Discovery, ByIpWaitRules) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().IpWaitMs = 4000;
    // The rows show how the wait works. Datagrams of other lengths are skipped and the wait goes
    // on, while a valid answer ends it at once. A 30-byte answer with a bad sum also ends it, with
    // nothing, so the valid device after it is never taken. With only other lengths, the call
    // lasts at least the full wait.
    struct Case {
        const char* name;
        json answers;
        size_t found;
        long long minMs, maxMs;
    } cases[] = {
        {"other lengths are skipped, the valid answer after them counts",
         {{{"raw", "0102030405"}}, {{"raw", kvtest::Hex(std::vector<uint8_t>(31, 0))}},
          Device("192.168.5.5", "00-03-FF-12-34-56")},
         1, 0, 2000},
        {"a 30-byte answer with a bad sum ends the wait with nothing",
         {Device("192.168.5.5", "00-03-FF-12-34-56", {{"sum_error", 1}}), Device("192.168.5.6", "00-03-FF-00-00-01")},
         0, 0, 2000},
        {"only other lengths: a new wait after each, then the time-out", {{{"raw", "0102030405"}}}, 0, 3980, 7000},
    };
    for (const auto& c : cases) {
        kvtest::SimLan sim({{"discovery", c.answers}}, 1);
        TKvControllerBoot boot;
        TControllerDict data;
        const auto t0 = clk::now();
        boot.GetDataFromIP(sim.devIp(), data);
        const auto ms = MsSince(t0);
        EXPECT_EQ(data.size(), c.found) << c.name;
        // The lower bound of 3980 in the last row shows that skipped datagrams do not end the wait
        // early.
        EXPECT_GE(ms, c.minMs) << c.name;
        EXPECT_LE(ms, c.maxMs) << c.name;
    }
}

TEST(Discovery, ByIpSilentAddressRealTimeOut) {
    KV_REQUIRE_TEST_LAN();
    // The device receives discovery but never answers it.
    kvtest::SimLan sim({{"discovery_silent", true}}, 1);
    TKvControllerBoot boot;
    TControllerDict data;
    data["KEEP"].Ip = "1.1.1.1";
    const auto t0 = clk::now();
    // Default IpWaitMs of 1500, hence at least 1450 ms after slack.
    boot.GetDataFromIP(sim.devIp(), data);
    const auto ms = MsSince(t0);
    EXPECT_GE(ms, 1450);
    EXPECT_LT(ms, 5000);
    // Nothing is added, and the existing KEEP record is left as it was.
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data.at("KEEP").Ip, "1.1.1.1");
}

TEST(Discovery, UnusableAddressGivesALogLineAndKeepsData) {
    KV_REQUIRE_TEST_LAN();
    TKvControllerBoot boot;
    Reports rep;
    rep.Attach(boot);
    TControllerDict data;
    data["KEEP"].Ip = "1.1.1.1";
    // An unresolvable host name makes the send fail, which is logged, and the dictionary is
    // untouched.
    boot.GetDataFromIP("no-such-host.invalid", data);
    EXPECT_EQ(data.size(), 1u);
    EXPECT_TRUE(rep.Logged("Ощибка отправки данных для no-such-host.invalid"));
}

} // namespace

} // namespace engine_discovery_test
