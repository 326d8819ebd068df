// Bus enumeration and controller queries behind simulated converters.
#include "EngineTestAccess.h"
#include "SimLan.h"

#include <gtest/gtest.h>

#include <thread>

namespace engine_bus_test {

namespace {

using json = nlohmann::json;

// Describes one controller to the simulator; each key in extra replaces the default of the same
// name, so {"ap", 1} takes the place of ap 3 and the other defaults stay.
json Ctrl(const std::string& serial, int bus, json extra = json::object()) {
    json c = {{"serial", serial}, {"bus", bus}, {"ap", 3}, {"fw", {4, 2}}, {"hw", 21}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
}

// A seed entry with just a converter's IP and IsConv set, which GetControllers starts from.
TControllerData Converter(const std::string& ip) {
    TControllerData c;
    c.Ip = ip;
    c.IsConv = true;
    return c;
}

// Keeps only the 16-byte records the simulator received, the form the hex checks below compare.
std::vector<kvtest::SimRecord> CanRx(const kvtest::SimLan& sim) {
    std::vector<kvtest::SimRecord> out;
    for (auto& r : sim.Received())
        if (r.bytes.size() == 16) out.push_back(r);
    return out;
}

struct EnumCase {
    const char* name;
    json controllers;
    json rules;
    std::vector<std::string> keys;
};

TEST(BusEnumeration, Table) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().CanTimeOutMs = 150;
    // A found controller is keyed by the last three octets of its serial without dashes,
    // 00-03-FF-12-34-56 giving "123456"; the expected keys are in the dictionary's iteration
    // order.
    const std::vector<EnumCase> cases = {
        {"no controller", json::array(), json::array(), {}},
        {"several controllers",
         {Ctrl("00-03-FF-12-34-56", 5), Ctrl("00-03-FF-0A-0B-0C", 9), Ctrl("00-03-FF-AA-BB-CC", 200)},
         json::array(),
         {"0A0B0C", "123456", "AABBCC"}},
        {"bus address 0 is dropped", {Ctrl("00-03-FF-12-34-56", 5), Ctrl("00-03-FF-0A-0B-0C", 0)}, json::array(), {"123456"}},
        {"a controller that does not answer its query is left out",
         {Ctrl("00-03-FF-12-34-56", 5), Ctrl("00-03-FF-0A-0B-0C", 9)},
         {{{"std", true}, {"dlc", 6}, {"ignore_first", 4}}},
         {"0A0B0C"}},
        {"acknowledgement before any serial ends the enumeration",
         {Ctrl("00-03-FF-12-34-56", 5)},
         {{{"std", true}, {"dlc", 0}, {"ack", "before"}}},
         {}},
    };
    for (const auto& c : cases) {
        kvtest::SimLan sim({{"controllers", c.controllers}, {"can_rules", c.rules}}, 1);
        // A fresh simulator and engine for each case; the seed entry "123456" itself is gone when
        // nothing answers, as the first case expects no keys.
        TKvControllerBoot boot;
        Reports rep;
        rep.Attach(boot);
        TControllerDict data;
        data["123456"] = Converter(sim.devIp());
        // The result is true even when no controller is found.
        EXPECT_TRUE(boot.GetControllers(data)) << c.name;
        std::vector<std::string> keys;
        for (auto& [k, v] : data) keys.push_back(k);
        EXPECT_EQ(keys, c.keys) << c.name;
        // The first two progress reports are the same in every case, whatever is found.
        ASSERT_GE(rep.progress.size(), 2u) << c.name;
        EXPECT_EQ(rep.progress[0], std::make_tuple(1, std::string(), 1)) << c.name;
        EXPECT_EQ(rep.progress[1], std::make_tuple(1, std::string(), -1)) << c.name;
    }
}

TEST(BusEnumeration, RecordsAndTheirBytes) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().CanTimeOutMs = 150;
    kvtest::SimLan sim({{"controllers", {Ctrl("00-03-FF-12-34-56", 5, {{"ap", 1}, {"fw", {3, 9}}}),
                                         Ctrl("00-03-FF-0A-0B-0C", 9, {{"ap", 6}})}}},
                       1);
    TKvControllerBoot boot;
    TControllerDict data;
    // The seed's Adapter is set so the test can show the entry is rebuilt from the answer, not
    // merged with the seed.
    data["123456"] = Converter(sim.devIp()); // the converter is the controller 12-34-56 itself
    data["123456"].Adapter = "x";
    boot.GetControllers(data);
    ASSERT_EQ(data.size(), 2u);
    const auto& a = data.at("123456");
    EXPECT_EQ(a.Ip, sim.devIp());
    EXPECT_EQ(a.BusAdr, "5");
    EXPECT_EQ(a.Sid, "00-03-FF-12-34-56");
    EXPECT_TRUE(a.IsConv);
    EXPECT_EQ(a.TypeAp, "Турникет");
    EXPECT_EQ(a.Fw, "3.9");
    // Enumeration leaves Hw empty even though the simulated controller has one; only the info
    // query below fills it.
    EXPECT_EQ(a.Hw, "");
    EXPECT_EQ(a.Adapter, "");
    const auto& b = data.at("0A0B0C");
    EXPECT_FALSE(b.IsConv);
    EXPECT_EQ(b.BusAdr, "9");
    EXPECT_EQ(b.TypeAp, "Шкафчики");

    // Each enumeration frame is sent once, followed by one query per controller found.
    const auto rx = CanRx(sim);
    ASSERT_EQ(rx.size(), 3u);
    EXPECT_EQ(rx[0].hex, "01000000000300000000000000000000");               // enumeration, sent once
    EXPECT_EQ(rx[1].hex, "02000600000300005634120000000000");               // query of 12-34-56
    EXPECT_EQ(rx[2].hex, "03000600000300000C0B0A0000000000");               // query of 0A-0B-0C
}

// A seed key that matches no controller ("111111") disappears; "0A0B0D" matches one found behind
// sim2 and stays a converter, while 123456, found behind sim1 but not a seed key, comes out as no
// converter.
TEST(BusEnumeration, EveryConverterOfData) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().CanTimeOutMs = 150;
    kvtest::SimLan sim1({{"controllers", {Ctrl("00-03-FF-12-34-56", 5)}}}, 1);
    kvtest::SimLan sim2({{"controllers", {Ctrl("00-03-FF-0A-0B-0C", 5), Ctrl("00-03-FF-0A-0B-0D", 6)}}}, 2);
    TKvControllerBoot boot;
    TControllerDict data;
    data["111111"] = Converter(sim1.devIp());
    data["0A0B0D"] = Converter(sim2.devIp());
    boot.GetControllers(data);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data.at("123456").Ip, sim1.devIp());
    EXPECT_EQ(data.at("0A0B0C").Ip, sim2.devIp());
    EXPECT_FALSE(data.at("0A0B0C").IsConv);
    EXPECT_TRUE(data.at("0A0B0D").IsConv);
    EXPECT_FALSE(data.at("123456").IsConv);
}

// Only entries that answer are rewritten: entry 1 keeps Fw "old" because the engine gives up
// before its answers come, and entry 2 keeps its Sid because nobody is at bus 7.
TEST(ControllerInfo, UpdatesAnsweringEntriesAndKeepsTheOthers) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().CanTimeOutMs = 150;
    kvtest::SimLan sim({{"controllers",
                         {Ctrl("00-03-FF-12-34-56", 5, {{"ap", 2}, {"fw", {7, 1}}, {"hw", 33}}),
                          Ctrl("00-03-FF-0A-0B-0C", 9)}},
                        {"can_rules", {{{"type", 6}, {"bus", 9}, {"ignore_first", 2}}}}},
                       1);
    TKvControllerBoot boot;
    Reports rep;
    rep.Attach(boot);
    TControllerDict data;
    data["0"].Ip = sim.devIp();
    data["0"].BusAdr = "5";
    data["0"].ConvId = "123456";
    data["1"].Ip = sim.devIp();
    data["1"].BusAdr = "9"; // its answers come only after the third send
    data["1"].Fw = "old";
    data["2"].Ip = sim.devIp();
    data["2"].BusAdr = "7"; // nobody there
    data["2"].Sid = "keep";
    StopAll = true;         // lowered by the poll
    boot.GetControllersInfo(data);
    const auto& a = data.at("0");
    EXPECT_EQ(a.Hw, "33");
    EXPECT_EQ(a.Sid, "00-03-FF-12-34-56");
    EXPECT_EQ(a.TypeAp, "Шлюз");
    EXPECT_EQ(a.Fw, "7.1");
    // ConvId names the tail of the entry's own serial, and the entry comes out marked as a
    // converter.
    EXPECT_TRUE(a.IsConv);
    EXPECT_EQ(data.at("1").Fw, "old");
    EXPECT_EQ(data.at("1").Sid, "");
    EXPECT_EQ(data.at("2").Sid, "keep");
    ASSERT_EQ(rep.progress.size(), 5u);
    EXPECT_EQ(rep.progress.front(), std::make_tuple(0, std::string(), 3));
    EXPECT_EQ(rep.progress[1], std::make_tuple(1, std::string(), -1));
    EXPECT_EQ(rep.progress[3], std::make_tuple(3, std::string(), -1));
    EXPECT_EQ(rep.progress.back(), std::make_tuple(0, std::string(), 0));
}

TEST(ControllerInfo, BadBusAddressIsSkippedWithALogLine) {
    KV_REQUIRE_TEST_LAN();
    ScopedTiming timing;
    BootTiming().CanTimeOutMs = 150;
    kvtest::SimLan sim({{"controllers", {Ctrl("00-03-FF-12-34-56", 5), Ctrl("00-03-FF-00-00-04", 4)}}}, 1);
    TKvControllerBoot boot;
    Reports rep;
    rep.Attach(boot);
    TControllerDict data;
    // "261" is out of range, "-1" is negative, and "abc" and "" do not parse; each gets one log
    // line and is skipped with its Fw untouched.
    for (const char* bad : {"261", "-1", "abc", ""}) {
        data[bad].Ip = sim.devIp();
        data[bad].BusAdr = bad;
        data[bad].Fw = "keep";
    }
    data["ok"].Ip = sim.devIp();
    data["ok"].BusAdr = "5";
    boot.GetControllersInfo(data);
    int logged = 0;
    for (auto& l : rep.log)
        if (l.rfind("Неверный адрес контроллера на шине", 0) == 0) ++logged;
    EXPECT_EQ(logged, 4);
    for (const char* bad : {"261", "-1", "abc", ""}) EXPECT_EQ(data.at(bad).Fw, "keep") << bad;
    // The good entry gets "4.2", the default firmware Ctrl gives.
    EXPECT_EQ(data.at("ok").Fw, "4.2");
    // Only the good entry was addressed: one info and one identity exchange, both to bus 5.
    const auto rx = CanRx(sim);
    // 261 cut down to a byte would also reach bus 5, so this count of two frames is what shows no
    // frame went out for it.
    ASSERT_EQ(rx.size(), 2u);
    for (auto& r : rx) EXPECT_EQ(r.hex.substr(12, 4), "1418") << r.hex; // bus 5, type 6
}

} // namespace

} // namespace engine_bus_test
