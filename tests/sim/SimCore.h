#pragma once
// The device simulator: one or more LAN devices (converters) on UDP port
// 5001 with CAN controllers behind them, driven by a scenario (JSON).
// Runs as the program kvsim inside a device namespace, or in-process
// (Start/Stop) on loopback for benchmarks.
//
// Scenario keys (all optional):
//   "bind": "0.0.0.0"        address of the device socket (port "port", 5001)
//   "foreign_bind", "foreign_port": the second socket that plays a foreign
//                            sender (default: bind address, ephemeral port)
//   "record": path           every datagram received and sent, one JSON line
//                            each: {"t_ms","dir":"rx"|"tx"|"note","peer","sock","hex",
//                            "to" (destination address of a received one)}
//   "discovery": [ { "ip","mask","gw","port":5001,"mac":"00-03-FF-12-34-56",
//                   "hw":7,"fw":[2,5], "ips":[4 addresses] -> 46-byte answer,
//                   "len":N (other length), "sum_error":k (checksum off by k),
//                   "copies":n, "raw":"hex" (sent as is), "delay_ms":d } ]
//   "discovery_silent": true  no answer to "KV"
//   "settings_apply": true    a settings packet for a listed MAC changes its
//                             ip/mask/gw in later discovery answers
//   "controllers": [ { "serial":"00-03-FF-12-34-56", "bus":5, "ap":0,
//                   "fw":[3,1], "hw":12, "enum":true, "query_bus":5,
//                   "query_answers":[2], "info_bus":5 } ]
//   "can": behaviour of the converter for every CAN request:
//       "silent": true         neither ack nor answer
//       "ignore_first": n      the first n matching requests are lost
//       "ack": "auto"|"before"|"after"|"none"   (auto: enumeration acks
//                              after its serials, everything else before)
//       "ack_copies": n        duplicated acknowledgements
//       "stray_acks": n        acks with a wrong sequence number first
//       "foreign": "none"|"before"|"only"   answers and ack (also / only)
//                              from the foreign socket
//       "foreign_bus": true    each type 6/7 answer first from bus address + 1
//       "noise": ["hex",..]    datagrams sent before the response
//       "answer": false        acknowledge only
//       "delay_ms", "gap_ms"   before the response / between its datagrams
//       "order": [..]          explicit sequence of what goes back: "ack",
//                              "answers", "foreign_ack", "foreign_answers",
//                              "foreign_bus", "stray", "std", "junk",
//                              "pause:<ms>" (overrides the keys above)
//   "can_rules": [ { "type":6, "cmd":4, "bus":5, "std":false, ...behaviour } ]
//       the first rule matching a request overrides "can" for it.
#include "SimHooks.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kvsim {

class Simulator : public SimContext {
public:
    explicit Simulator(nlohmann::json scenario);
    ~Simulator() override;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds the sockets; false with a reason in err.
    bool Open(std::string& err);
    // "KVSIM READY <ip>:<port> foreign <ip>:<port>"
    std::string ReadyText() const;
    // Serves datagrams until stop is raised.
    void Run(const std::atomic<bool>& stop);
    // In-process use: Open + Run on a thread of its own; Stop joins it.
    bool Start(std::string& err);
    void Stop();
    int ForeignPort() const { return foreignPort_; }

    // SimContext
    const nlohmann::json& Scenario() const override { return scenario_; }
    nlohmann::json& State() override { return state_; }
    void Reply(const std::vector<uint8_t>& bytes) override;
    void ReplyForeign(const std::vector<uint8_t>& bytes) override;
    void Note(const std::string& text) override;

private:
    void Handle(const Datagram& d);
    void HandleDiscovery(const Datagram& d);
    void HandleSettings(const Datagram& d);
    void HandleCan(const Datagram& d);
    bool BuiltInCan(const CanRequest& rq, CanResponse& out, bool& enumeration);
    nlohmann::json Behaviour(const CanRequest& rq, std::string& ruleKey) const;
    void SendFrom(int fd, const std::vector<uint8_t>& bytes, const char* sockName);
    void Record(const char* dir, const std::string& peer, const char* sock,
                const std::vector<uint8_t>& bytes, const std::string& note = "", const std::string& to = "");
    static void Pause(int ms);

    nlohmann::json scenario_;
    nlohmann::json state_ = nlohmann::json::object();
    int fd_ = -1, foreignFd_ = -1;
    int port_ = 5001, foreignPort_ = 0;
    std::string bindIp_, foreignIp_;
    std::FILE* record_ = nullptr;
    std::mutex recordMutex_;
    std::chrono::steady_clock::time_point t0_;
    std::map<std::string, int> ruleCounts_;
    uint16_t txSeq_ = 0;
    // the datagram being handled
    std::string peerIp_;
    int peerPort_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace kvsim
