#pragma once
// Test-side reading of what the simulated boot loaders noted in kvsim's
// record: the images they received, their protocol violations, and the
// firmware frames and tunnel frames as they arrived.
#include "SimLan.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

inline std::vector<uint8_t> FwFromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    auto v = [](char c) { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(v(hex[i]) * 16 + v(hex[i + 1])));
    return out;
}

// The images of the notes that begin with head ("... hex=<HEX>"), in order.
inline std::vector<std::vector<uint8_t>> NotedImages(const SimLan& sim, const std::string& head) {
    std::vector<std::vector<uint8_t>> out;
    for (const SimRecord& r : sim.Records("note")) {
        if (r.note.rfind(head, 0) != 0) continue;
        const size_t h = r.note.find("hex=");
        out.push_back(h == std::string::npos ? std::vector<uint8_t>() : FwFromHex(r.note.substr(h + 4)));
    }
    return out;
}

// Images a controller (bus address) received completely, in order.
inline std::vector<std::vector<uint8_t>> FwImages(const SimLan& sim, int bus) {
    return NotedImages(sim, "fw image bus=" + std::to_string(bus) + " ");
}

// Images a reader (channel) held when it was told to return to its application.
inline std::vector<std::vector<uint8_t>> RdrImages(const SimLan& sim, int channel) {
    return NotedImages(sim, "rdr image ch=" + std::to_string(channel) + " ");
}

// Protocol violations the boot loaders noted ("fw violation ...", "rdr violation ...").
inline std::vector<std::string> BootViolations(const SimLan& sim) {
    std::vector<std::string> out;
    for (const SimRecord& r : sim.Records("note"))
        if (r.note.find("violation") != std::string::npos) out.push_back(r.note);
    return out;
}

// A firmware frame as the simulator received it.
struct FwFrameSeen {
    uint8_t cmd = 0;
    uint8_t bus = 0;
    std::vector<uint8_t> data; // data bytes after the checksum byte
    int port = 0;              // sender's port
    double t_ms = 0;
};

inline std::vector<FwFrameSeen> FwFramesSeen(const SimLan& sim) {
    std::vector<FwFrameSeen> out;
    for (const SimRecord& r : sim.Received()) {
        const auto& b = r.bytes;
        if (b.size() != 16 || b[3] != 0x80) continue;
        const uint32_t id = uint32_t(b[4]) | (uint32_t(b[5]) << 8) | (uint32_t(b[6]) << 16) | (uint32_t(b[7]) << 24);
        if ((id >> 26) != 7) continue;
        FwFrameSeen f;
        f.cmd = static_cast<uint8_t>(id);
        f.bus = static_cast<uint8_t>(id >> 18);
        const int dlc = b[2];
        for (int i = 1; i < dlc && i < 8; ++i) f.data.push_back(b[static_cast<size_t>(8 + i)]);
        const size_t colon = r.peer.rfind(':');
        f.port = colon == std::string::npos ? 0 : std::atoi(r.peer.c_str() + colon + 1);
        f.t_ms = r.t_ms;
        out.push_back(std::move(f));
    }
    return out;
}

// A reader frame as the simulator received it through the tunnel.
struct RdrFrameSeen {
    int channel = 0;
    std::vector<uint8_t> frame; // command, length, payload, CRCs
    std::vector<uint8_t> datagram;
};

inline std::vector<RdrFrameSeen> RdrFramesSeen(const SimLan& sim) {
    std::vector<RdrFrameSeen> out;
    for (const SimRecord& r : sim.Received()) {
        const auto& b = r.bytes;
        if (b.size() != 40 || b[0] != 0xAA) continue;
        RdrFrameSeen f;
        f.channel = b[1];
        const size_t n = b[3];
        const size_t len = n > 0 ? n + 4 : 3;
        f.frame.assign(b.begin() + 2, b.begin() + 2 + static_cast<long>(std::min<size_t>(len, 38)));
        f.datagram = b;
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace kvtest
