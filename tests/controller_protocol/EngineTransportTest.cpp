// The UDP transport against the simulated device, inside the test LAN.
#include "EngineTestAccess.h"
#include "SimLan.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace engine_transport_test {

namespace {

using clk = std::chrono::steady_clock;
// Two-byte payload used by every send in these tests.
const uint8_t kKV[2] = {'K', 'V'};

// Counts up from 1, so a zero found after the data in a read buffer can only be padding. The cast
// would wrap past 255, but the tested lengths stay below that.
std::string RawHex(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
    return kvtest::Hex(b);
}

TEST(Transport, LocalAddressesAreTheLanInterfaces) {
    KV_REQUIRE_TEST_LAN();
    const auto a = TNetClient::GetLocalAddress();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], kvtest::SimLan::ToolIp(1));
}

// The buffer is 101 bytes prefilled with 0xEE. A 30-byte datagram returns 30 and zeroes bytes 30
// to 100. A 120-byte one still returns 120, while only its first 101 bytes are stored.
TEST(Transport, ReadBufPadsShortAndCutsLongDatagrams) {
    KV_REQUIRE_TEST_LAN();
    struct Case {
        size_t len;
    } cases[] = {{30}, {120}};
    for (auto c : cases) {
        kvtest::SimLan sim(nlohmann::json{{"discovery", {{{"raw", RawHex(c.len)}}}}});
        TNetClient n;
        ASSERT_EQ(n.Open(0), 1);
        ASSERT_EQ(n.SendBuf(sim.devIp(), 5001, kKV, 2), 1);
        uint8_t buf[101];
        std::fill(std::begin(buf), std::end(buf), 0xEE);
        std::string from;
        int port = 0;
        const int got = n.ReadBuf(buf, 101, 2000, &from, &port);
        EXPECT_EQ(got, static_cast<int>(c.len));
        EXPECT_EQ(from, sim.devIp());
        EXPECT_EQ(port, 5001);
        for (size_t i = 0; i < 101; ++i)
            EXPECT_EQ(buf[i], i < c.len ? static_cast<uint8_t>(i + 1) : 0) << "byte " << i << " of " << c.len;
    }
}

// A 100 ms timeout with nothing sent returns 0. The upper bound only catches a read that ignores
// the timeout.
TEST(Transport, ReadBufTimesOut) {
    KV_REQUIRE_TEST_LAN();
    TNetClient n;
    n.Open(0);
    uint8_t buf[101];
    const auto t0 = clk::now();
    EXPECT_EQ(n.ReadBuf(buf, 101, 100), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 1000);
}

// Sending the broadcast from the first tool address leaves the socket bound there. The next send
// with no source goes out from the same address and port.
TEST(Transport, BroadcastFromBoundAddressKeepsTheBinding) {
    KV_REQUIRE_TEST_LAN();
    kvtest::SimLan sim(nlohmann::json::object());
    TNetClient n;
    n.Open(0);
    ASSERT_EQ(n.SendBuf("255.255.255.255", 5001, kKV, 2, kvtest::SimLan::ToolIp(1)), 1);
    ASSERT_EQ(n.SendBuf(sim.devIp(), 5001, kKV, 2, ""), 1);
    const auto rx = sim.WaitRx(2);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0].to, "255.255.255.255");
    EXPECT_EQ(rx[0].peer.substr(0, rx[0].peer.find(':')), kvtest::SimLan::ToolIp(1));
    EXPECT_EQ(rx[1].to, sim.devIp());
    EXPECT_EQ(rx[1].peer, rx[0].peer); // same bound socket, same address and port
    EXPECT_EQ(n.LocalIp(), kvtest::SimLan::ToolIp(1));
    n.Close();
    EXPECT_FALSE(n.IsOpen());
}

TEST(Transport, SubnetBroadcastIsNotSentAsBroadcast) {
    KV_REQUIRE_TEST_LAN();
    kvtest::SimLan sim(nlohmann::json::object());
    TNetClient n;
    n.Open(0);
    // Without broadcast permission the system refuses the directed broadcast.
    EXPECT_EQ(n.SendBuf("10.77.1.255", 5001, kKV, 2), 0);
    EXPECT_TRUE(sim.WaitRx(1, std::chrono::milliseconds(300)).empty());
}

// On a client never opened, bad sends return 0. A read on a closed client throws ENetError, and
// closing again still returns true.
TEST(Transport, FailuresAreResultsNotExceptions) {
    KV_REQUIRE_TEST_LAN();
    TNetClient n;
    EXPECT_EQ(n.SendBuf("10.77.1.2", 5001, kKV, 2, "10.99.99.99"), 0); // not a local address
    EXPECT_EQ(n.SendBuf("", 5001, kKV, 2), 0);
    EXPECT_EQ(n.SendBuf("no-such-host.invalid", 5001, kKV, 2), 0);
    n.Close();
    uint8_t buf[4];
    EXPECT_THROW(n.ReadBuf(buf, 4, 10), ENetError);
    EXPECT_TRUE(n.Close());
}

TEST(IpHelpers, HostToIpUnresolvableNameIsAllOnes) {
    KV_REQUIRE_TEST_LAN(); // a name lookup must not leave the test LAN
    EXPECT_EQ(HostToIp("no-such-host.invalid"), 0xFFFFFFFFu);
}

} // namespace

} // namespace engine_transport_test
