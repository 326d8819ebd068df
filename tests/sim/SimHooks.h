#pragma once
// Extension points of the device simulator (kvsim).
//
// HOW TO ADD A DEVICE SIDE (firmware, reader boot loader):
//   Put it in a file of its own, tests/sim/SimFirmware*.cpp or
//   tests/sim/SimReader*.cpp. The folder's CMakeLists globs every Sim*.cpp
//   into the OBJECT library kvsim_core, so the file joins the simulator and
//   every in-process user without further edits. In that file register your
//   handlers with a static registrar:
//
//     #include "SimHooks.h"
//     namespace {
//     const kvsim::Registrar reg([] {
//         kvsim::RegisterCanHandler(7, 0x13, [](kvsim::SimContext& ctx,
//                                               const kvsim::CanRequest& rq,
//                                               kvsim::CanResponse& out) {
//             out.handled = true;          // ack only (the default)
//         });
//         kvsim::RegisterTunnelHandler([](kvsim::SimContext& ctx,
//                                         const kvsim::Datagram& d) {
//             if (d.bytes.size() != 40 || d.bytes[0] != 0xAA) return false;
//             ctx.Reply(std::vector<uint8_t>(40, 0));
//             return true;                  // consumed
//         });
//     });
//     }
//
// CAN handlers: looked up by (frame type, command) of an extended request,
// a handler for command -1 serves every command of its type; registered
// handlers are tried before the built-in ones (enumeration, query, info,
// identity, reboot), the last registered first. A handler fills the answer
// frames (MakeCanAnswer) and says whether the converter acknowledges; the
// core then applies the scenario's "can" behaviour (ack order, lost
// datagrams, duplicated/stray acks, foreign bus address, foreign sender,
// delays) the same way for every command, and records everything.
//
// Tunnel handlers: every datagram that is neither a discovery request (2
// bytes "KV"), a settings packet (42 bytes) nor a CAN datagram (16 bytes)
// is offered to them in turn; the first one that returns true consumes it.
//
// Per-device state: ctx.Scenario() is the scenario JSON (read your own
// keys, e.g. "firmware" or "readers"); ctx.State() is a JSON object that
// lives as long as the simulator, for counters and received images.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvsim {

// One received datagram.
struct Datagram {
    std::vector<uint8_t> bytes;
    std::string fromIp;
    int fromPort = 0;
    bool foreignSocket = false; // arrived on the second ("foreign") socket
    std::string toIp;           // destination address (255.255.255.255 for a broadcast)
};

// A decoded 16-byte CAN datagram of the engine.
struct CanRequest {
    uint16_t seq = 0;
    uint8_t dlc = 0;
    bool extended = false;
    uint32_t id = 0;
    uint8_t data[8] = {0};
    // Extended identifier fields (for a standard frame: type = id >> 8, cmd = id & 0xFF).
    uint8_t type = 0;
    uint8_t bus = 0;   // bits 18..25
    uint8_t host = 0;  // bits 8..15
    uint8_t cmd = 0;   // bits 0..7
    bool checksumOk = true; // extended frames: bus+host+cmd+data bytes add up to 0
    Datagram raw;
};

// What the converter and its controllers do with one request.
struct CanResponse {
    bool handled = false;  // false: the next handler (or the built-in one) is tried
    bool ack = true;       // the converter acknowledges the datagram
    std::vector<std::vector<uint8_t>> answers; // 16-byte answer datagrams, in order
};

class SimContext {
public:
    virtual ~SimContext() = default;
    virtual const nlohmann::json& Scenario() const = 0;
    virtual nlohmann::json& State() = 0;
    // Sends bytes to the sender of the datagram being handled (main socket).
    virtual void Reply(const std::vector<uint8_t>& bytes) = 0;
    // Sends bytes from the second socket (a foreign sender) to the same peer.
    virtual void ReplyForeign(const std::vector<uint8_t>& bytes) = 0;
    // Adds a note to the record file (shown with "note" in its line).
    virtual void Note(const std::string& text) = 0;
};

using CanHandler = std::function<void(SimContext&, const CanRequest&, CanResponse&)>;
using TunnelHandler = std::function<bool(SimContext&, const Datagram&)>;

void RegisterCanHandler(uint8_t type, int cmd, CanHandler handler);
void RegisterTunnelHandler(TunnelHandler handler);

// Runs its function once at static-initialisation time.
struct Registrar {
    explicit Registrar(const std::function<void()>& f) { f(); }
};

// A 16-byte answer datagram with an extended identifier built from its
// fields: type << 26 | address << 18 | subKind << 16 | value << 8 | cmd.
// data: up to 8 bytes (data[0] is the checksum byte; pass it as you want it,
// or set autoChecksum to compute it over address, value, cmd and data 1..).
std::vector<uint8_t> MakeCanAnswer(uint8_t type, uint8_t address, uint8_t subKind, uint8_t value,
                                   uint8_t cmd, const std::vector<uint8_t>& data,
                                   bool autoChecksum = true);
// A 4-byte acknowledgement of a sequence number.
std::vector<uint8_t> MakeAck(uint16_t seq);

// Hex text "0A0B" of bytes, upper case, no separators.
std::string ToHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromHex(const std::string& hex); // blanks and '-' ignored

} // namespace kvsim
