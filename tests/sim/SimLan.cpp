/*
 * Runs the kvsim binary as a child process inside the LAN's device network namespace, hands it the
 * scenario as JSON with a record path of its own, and reads that record file back as parsed lines.
 * The address helpers take environment variables first and fall back to 10.77.<lan>.x. Records
 * re-reads the whole file on every call, and WaitRx polls it every 10 ms, so tests see lines as
 * the simulator appends them.
 */
#include "SimLan.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kvtest {

namespace {
// Shared by every SimLan of the process, so two simulators started by one test get different
// record files, e.g. /tmp/kvsim-<pid>-0.jsonl and then -1.
std::atomic<int> gCounter{0};
}

std::string SimLan::DevIp(int lan) { return EnvOr(("KV_DEV_IP" + std::to_string(lan)).c_str(), "10.77." + std::to_string(lan) + ".2"); }

std::string SimLan::DevAltIp(int lan) { return EnvOr(("KV_DEV_ALT_IP" + std::to_string(lan)).c_str(), "10.77." + std::to_string(lan) + ".3"); }

std::string SimLan::ToolIp(int lan) { return EnvOr(("KV_TOOL_IP" + std::to_string(lan)).c_str(), "10.77." + std::to_string(lan) + ".1"); }

SimLan::SimLan(nlohmann::json scenario, int lan) : lan_(lan) {
    const std::string ns = EnvOr(("KV_NETNS_DEV" + std::to_string(lan)).c_str());
    // The constructor throws before any file or process exists when the namespace variable is
    // unset or empty.
    if (ns.empty()) throw std::runtime_error("SimLan: no device namespace " + std::to_string(lan));
    recordPath_ = "/tmp/kvsim-" + std::to_string(::getpid()) + "-" + std::to_string(gCounter++) + ".jsonl";
    // Removes a file left under the same name so Records never returns lines of an earlier run.
    std::remove(recordPath_.c_str());
    if (!scenario.is_object()) scenario = nlohmann::json::object();
    // Overwrites any "record" key the caller put in the scenario.
    scenario["record"] = recordPath_;
    ChildProcess::Options o;
    o.argv = {BinaryDir() + "/kvsim", "--scenario-json", scenario.dump()};
    o.netns = ns;
    o.readyLine = "KVSIM READY";
    proc_ = std::make_unique<ChildProcess>(o);
    proc_->start();
    // The foreign port is the number after the last colon of the ready line; without a colon it
    // stays 0.
    const std::string& ready = proc_->readyText();
    const auto colon = ready.rfind(':');
    if (colon != std::string::npos) foreignPort_ = std::atoi(ready.c_str() + colon + 1);
}

SimLan::~SimLan() {
    Stop();
    std::remove(recordPath_.c_str());
}

void SimLan::Stop() {
    if (proc_) proc_->stop(std::chrono::milliseconds(1000));
}

std::vector<SimRecord> SimLan::Records(const std::string& dir) const {
    std::vector<SimRecord> out;
    std::ifstream f(recordPath_);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue; // a line still being written
        SimRecord r;
        r.t_ms = j.value("t_ms", 0.0);
        r.dir = j.value("dir", std::string());
        r.peer = j.value("peer", std::string());
        r.sock = j.value("sock", std::string());
        r.hex = j.value("hex", std::string());
        r.note = j.value("note", std::string());
        r.to = j.value("to", std::string());
        // Two hex digits per byte; a trailing odd digit is dropped.
        for (size_t i = 0; i + 1 < r.hex.size(); i += 2) r.bytes.push_back(static_cast<uint8_t>(std::stoi(r.hex.substr(i, 2), nullptr, 16)));
        if (dir.empty() || r.dir == dir) out.push_back(std::move(r));
    }
    return out;
}

std::vector<SimRecord> SimLan::WaitRx(size_t n, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto rx = Received();
        // At the time-out the datagrams received so far are returned even when fewer than n, so
        // callers must check the size themselves.
        if (rx.size() >= n || std::chrono::steady_clock::now() >= end) return rx;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

} // namespace kvtest
