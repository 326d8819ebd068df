#pragma once
// Test-side handle of one simulated LAN device: starts kvsim inside the
// device namespace KV_NETNS_DEV<lan> of tests/netns/with_lan.sh with a
// scenario (see SimCore.h for its keys), waits for its ready line, and reads
// the record of every datagram it received and sent.
//
//   KV_REQUIRE_TEST_LAN();
//   kvtest::SimLan sim({{"discovery", {{{"ip", kvtest::SimLan::DevIp(1)},
//                                       {"mac", "00-03-FF-12-34-56"}}}}});
//   ... run the engine or the window ...
//   auto rx = sim.WaitRx(1);            // datagrams the device received
//   EXPECT_EQ(rx[0].hex, "4B56");
//
// The simulator binds 0.0.0.0:5001 unless the scenario sets "bind".
#include "core/ChildProcess.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

struct SimRecord {
    double t_ms = 0;          // since the simulator started
    std::string dir;          // "rx", "tx" or "note"
    std::string peer;         // "ip:port" of the other side
    std::string sock;         // "main" or "foreign"
    std::string to;           // rx: destination address (255.255.255.255 for a broadcast)
    std::string hex;          // upper-case hex of the datagram
    std::string note;
    std::vector<uint8_t> bytes;
};

class SimLan {
public:
    explicit SimLan(nlohmann::json scenario, int lan = 1);
    ~SimLan();
    SimLan(const SimLan&) = delete;
    SimLan& operator=(const SimLan&) = delete;

    static std::string DevIp(int lan = 1);   // 10.77.<lan>.2
    static std::string ToolIp(int lan = 1);  // 10.77.<lan>.1
    // The device namespace's second address (10.77.<lan>.3): bind the
    // scenario's "foreign_bind" to it for a sender on another host.
    static std::string DevAltIp(int lan = 1);
    std::string devIp() const { return DevIp(lan_); }
    int ForeignPort() const { return foreignPort_; }

    // Every record line so far of the given direction ("" = all).
    std::vector<SimRecord> Records(const std::string& dir = "") const;
    std::vector<SimRecord> Received() const { return Records("rx"); }
    // Waits until at least n datagrams were received (or the time-out passed).
    std::vector<SimRecord> WaitRx(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;
    // Stops the simulator (also done by the destructor).
    void Stop();

private:
    int lan_;
    std::string recordPath_;
    int foreignPort_ = 0;
    std::unique_ptr<ChildProcess> proc_;
};

// Hex of bytes, upper case.
std::string Hex(const std::vector<uint8_t>& bytes);

} // namespace kvtest
