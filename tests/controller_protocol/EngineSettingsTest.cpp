// The network-settings packet as the simulated devices receive it, and its routing.
#include "EngineTestAccess.h"
#include "SimLan.h"

#include <gtest/gtest.h>

#include <thread>

namespace engine_settings_test {

namespace {

using json = nlohmann::json;

// Example record routed through the given adapter string. The default serial is the example's own,
// so a second entry in the same dict needs a serial of its own.
TControllerData Entry(const std::string& adapter, const std::string& sid = "00-03-FF-12-34-56") {
    TControllerData r = ExampleSettingsRecord(adapter);
    r.Sid = sid;
    return r;
}

// 84 hex characters, that is 42 bytes, the one datagram size Packets() keeps. Every case that
// sends compares the first packet on each LAN with it.
const char* kExampleHex =
    "C0A80132FFFFFF00C0A80101FFFFFFFF8913563412FF0300FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD9";

std::vector<kvtest::SimRecord> Packets(const kvtest::SimLan& sim) {
    std::vector<kvtest::SimRecord> out;
    for (auto& r : sim.Received())
        if (r.bytes.size() == 42) out.push_back(r);
    return out;
}

std::string PeerIp(const kvtest::SimRecord& r) { return r.peer.substr(0, r.peer.find(':')); }

struct RouteCase {
    const char* name;
    std::vector<std::pair<std::string, TControllerData>> entries;
    // per LAN: packets expected as (destination, sender address)
    std::vector<std::pair<std::string, std::string>> lan1, lan2;
};

// As the cases lay out, the adapter string is split at the backslash. A local address before it
// makes a broadcast from that address on that address's own link. An empty part before it makes a
// unicast from the first link's address to the device address after it. An empty device part, no
// backslash, an empty string or a host name to look up send nothing.
TEST(NetSettings, RoutingTable) {
    KV_REQUIRE_TEST_LAN();
    const std::string t1 = kvtest::SimLan::ToolIp(1), t2 = kvtest::SimLan::ToolIp(2);
    const std::string d1 = kvtest::SimLan::DevIp(1), d2 = kvtest::SimLan::DevIp(2);
    const std::vector<RouteCase> cases = {
        {"broadcast from the local address", {{"a", Entry(t1 + "\\192.168.0.20")}}, {{"255.255.255.255", t1}}, {}},
        {"broadcast from the second interface reaches only its link",
         {{"a", Entry(t2 + "\\192.168.0.20")}}, {}, {{"255.255.255.255", t2}}},
        {"unicast for a backslash and the device address", {{"a", Entry("\\" + d1)}}, {{d1, t1}}, {}},
        {"empty device part is skipped", {{"a", Entry(t1 + "\\")}}, {}, {}},
        {"no backslash is skipped", {{"a", Entry(t1)}}, {}, {}},
        {"empty adapter is skipped", {{"a", Entry("")}}, {}, {}},
        {"two entries through one interface are two broadcasts",
         {{"a", Entry(t1 + "\\192.168.0.20")}, {"b", Entry(t1 + "\\192.168.0.21", "00-03-FF-00-00-01")}},
         {{"255.255.255.255", t1}, {"255.255.255.255", t1}},
         {}},
        {"a host name as device part is not looked up", {{"a", Entry("\\localhost")}}, {}, {}},
        {"nothing at all", {}, {}, {}},
    };
    for (const auto& c : cases) {
        kvtest::SimLan sim1(json::object(), 1);
        kvtest::SimLan sim2(json::object(), 2);
        TKvControllerBoot boot;
        TControllerDict data;
        for (auto& [k, v] : c.entries) data[k] = v;
        // SetNetSettings is expected to return false in every case, whether packets went out or
        // not, so each case is judged only by what the simulators received.
        EXPECT_FALSE(boot.SetNetSettings(data)) << c.name;
        const size_t want = c.lan1.size() + c.lan2.size();
        sim1.WaitRx(c.lan1.size());
        sim2.WaitRx(c.lan2.size());
        // Once the expected packets are in, a short extra wait catches surplus ones. When none is
        // expected, WaitRx has nothing to wait for, so the longer 150 ms is all that gives a stray
        // packet time to arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(want ? 50 : 150));
        const auto p1 = Packets(sim1), p2 = Packets(sim2);
        ASSERT_EQ(p1.size(), c.lan1.size()) << c.name;
        ASSERT_EQ(p2.size(), c.lan2.size()) << c.name;
        for (size_t i = 0; i < p1.size(); ++i) {
            EXPECT_EQ(p1[i].to, c.lan1[i].first) << c.name;
            EXPECT_EQ(PeerIp(p1[i]), c.lan1[i].second) << c.name;
        }
        for (size_t i = 0; i < p2.size(); ++i) {
            EXPECT_EQ(p2[i].to, c.lan2[i].first) << c.name;
            EXPECT_EQ(PeerIp(p2[i]), c.lan2[i].second) << c.name;
        }
        // Only the first packet on each LAN is compared. In the two-entry case it must be entry
        // a's, whose serial is the example's, so the test needs a to go out before b.
        if (!p1.empty()) {
            EXPECT_EQ(p1[0].hex, kExampleHex) << c.name;
        }
        if (!p2.empty()) {
            EXPECT_EQ(p2[0].hex, kExampleHex) << c.name;
        }
    }
}

TEST(NetSettings, PacketBytesWithFurtherAddresses) {
    KV_REQUIRE_TEST_LAN();
    kvtest::SimLan sim(json::object(), 1);
    TKvControllerBoot boot;
    TControllerDict data;
    TControllerData r;
    r.Ip = "10.77.1.20";
    r.MASK = "255.255.0.0";
    r.GW = "10.77.1.1";
    r.Sid = "00-03-FF-AB-CD-EF";
    r.IP1 = "10.0.0.1";
    r.IP2 = "10.0.0.2";
    r.IP3 = "10.0.0.3";
    r.IP4 = "10.0.0.4";
    // The local address before the backslash makes this a broadcast, as the destination check
    // below expects, even though a device address follows it.
    r.Adapter = kvtest::SimLan::ToolIp(1) + "\\" + sim.devIp();
    data["00-03-FF-AB-CD-EF"] = r;
    boot.SetNetSettings(data);
    const auto rx = sim.WaitRx(1);
    ASSERT_EQ(rx.size(), 1u);
    // 84 hex characters, the same 42 bytes as the example packet even with all four further
    // addresses set, so the packet size does not depend on them.
    EXPECT_EQ(rx[0].hex, "0A4D0114FFFF00000A4D0101FFFFFFFF8913EFCDABFF0300"
                         "0A0000010A0000020A0000030A000004FF0B");
    EXPECT_EQ(rx[0].to, "255.255.255.255");
}

TEST(NetSettings, EmptyOrInvalidFieldsAreRefusedBeforeAnythingIsSent) {
    KV_REQUIRE_TEST_LAN();
    kvtest::SimLan sim(json::object(), 1);
    TKvControllerBoot boot;
    Reports rep;
    rep.Attach(boot);
    TControllerDict data;
    const std::string via = kvtest::SimLan::ToolIp(1) + "\\" + sim.devIp();
    // Entries 1 to 4 each break one field: an empty gateway, a host name instead of an address, a
    // three-part mask, and a further address that is no address.
    data["1"] = Entry(via);
    data["1"].GW = "";
    data["2"] = Entry(via);
    data["2"].Ip = "controller.local";
    data["3"] = Entry(via);
    data["3"].MASK = "255.255.255";
    data["4"] = Entry(via);
    data["4"].IP2 = "x";
    data["5"] = Entry(via, "00-03-FF-00-00-05"); // this one is fine
    boot.SetNetSettings(data);
    const auto rx = sim.WaitRx(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto p = Packets(sim);
    ASSERT_EQ(p.size(), 1u);
    // Entries 1 to 4 carry the default serial and entry 5 alone has its own. The 12 hex characters
    // from offset 36 (packet bytes 18 to 23) are checked against entry 5's value, which shows that
    // the one packet sent is entry 5's.
    EXPECT_EQ(p[0].hex.substr(36, 12), "050000FF0300");
    int refused = 0;
    for (auto& l : rep.log)
        if (l.rfind("Настройки для ", 0) == 0) ++refused;
    EXPECT_EQ(refused, 4);
}

TEST(NetSettings, AppliedSettingsShowInTheNextSearch) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().LanWaitMs = 300;
    // The search finds one device. settings_apply lets the simulator take in a settings packet it
    // receives, so the next search can report the edited address and gateway.
    kvtest::SimLan sim({{"discovery", {{{"ip", kvtest::SimLan::DevIp(1)}, {"mask", "255.255.255.0"},
                                        {"gw", "10.77.1.1"}, {"mac", "00-03-FF-12-34-56"}}}},
                        {"settings_apply", true}},
                       1);
    TKvControllerBoot boot;
    TControllerDict found;
    boot.GetDataFromLan(found);
    ASSERT_EQ(found.size(), 1u);
    TControllerData r = found.begin()->second;
    r.Ip = "10.77.1.33";
    r.GW = "10.77.1.254";
    TControllerDict edits;
    edits[r.Sid] = r;
    boot.SetNetSettings(edits);
    // WaitRx counts every datagram the simulator received, the first search's included, before the
    // second search runs.
    sim.WaitRx(2);
    TControllerDict again;
    boot.GetDataFromLan(again);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.begin()->second.Ip, "10.77.1.33");
    EXPECT_EQ(again.begin()->second.GW, "10.77.1.254");
}

} // namespace

} // namespace engine_settings_test
