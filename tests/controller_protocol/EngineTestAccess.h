#pragma once
// Test access to the engine's inner steps, and helpers shared by the engine tests.
#include "KvControllerBoot.h"

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

class TestBoot : public TKvControllerBoot {
public:
    using TKvControllerBoot::BuildCanFrame;
    using TKvControllerBoot::BuildNetSettings;
    using TKvControllerBoot::ByteSum;
    using TKvControllerBoot::NextSeqNum;
    using TKvControllerBoot::PackCanFrame;
    using TKvControllerBoot::ParseLanAnswer;
    using TKvControllerBoot::RecvCanAnswer;
    using TKvControllerBoot::SendCanCmd;
    uint16_t& Seq() { return FlastNNudp; }
    TContrdata& ContrData() { return FContr_data; }
    std::vector<TContrSid>& SidList() { return FContr_SidList; }
    int& TimeOut() { return FIpTxRxTimeOut; }
    TNetClient& Net() { return *FNet; }
};

// The record of the settings-packet example: 192.168.1.50/24 via 192.168.1.1,
// serial 00-03-FF-12-34-56, no further addresses.
inline TControllerData ExampleSettingsRecord(const std::string& adapter = "") {
    TControllerData r;
    r.Ip = "192.168.1.50";
    r.MASK = "255.255.255.0";
    r.GW = "192.168.1.1";
    r.Sid = "00-03-FF-12-34-56";
    r.Adapter = adapter;
    return r;
}

// Shortens the engine's timing for one test and puts it back afterwards.
struct ScopedTiming {
    TBootTiming saved = BootTiming();
    ScopedTiming() = default;
    ~ScopedTiming() { BootTiming() = saved; }
};

// Collects what the engine reports.
struct Reports {
    std::vector<std::string> log;
    std::vector<std::tuple<int, std::string, int>> progress;
    std::vector<std::chrono::steady_clock::time_point> progressAt;
    void Attach(TKvControllerBoot& b) {
        b.logPrc([this](const std::string& s) { log.push_back(s); });
        b.SetPrgProc([this](int c, const std::string& t, int n) {
            progress.emplace_back(c, t, n);
            progressAt.push_back(std::chrono::steady_clock::now());
        });
    }
    bool Logged(const std::string& prefix) const {
        for (auto& l : log)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
};
