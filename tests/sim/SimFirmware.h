#pragma once
// The boot side of a simulated door controller: takes the type-7 CAN frames
// of a firmware upload, rebuilds the image block by block, answers every
// block end with a block status (or, when told to, with a rejection, with an
// answer that is no block status, or with nothing), and keeps every image it
// received in full so that tests can compare it with the file byte for byte.
//
// The class knows nothing of sockets: the converter side of the simulator
// acknowledges the datagram and sends the answer frames this class returns.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kvsim {

// One CAN frame as carried in the 16-byte datagram of the controller protocol.
struct SimCanFrame {
    uint32_t id = 0;       // CAN identifier
    bool extended = false; // 29-bit identifier (frame format 0x80)
    uint8_t dlc = 0;       // data length code, 0 to 8
    uint8_t data[8] = {};

    // Decodes bytes 2 to 15 of a datagram; false when the datagram is no CAN frame.
    static bool FromDatagram(const uint8_t* d, size_t n, SimCanFrame& f, uint16_t& seq);
    // Lays the frame out as a 16-byte datagram with the given sequence number.
    void ToDatagram(uint16_t seq, uint8_t out[16]) const;

    uint8_t Type() const { return uint8_t(id >> 26); }
    uint8_t Addr() const { return uint8_t(id >> 18); }
    uint8_t Value() const { return uint8_t(id >> 8); }
    uint8_t Cmd() const { return uint8_t(id); }
    // Extended answer frame from bus address addr: type, value, command, one
    // checksum byte so that address, host address 0, command and data add up to 0.
    static SimCanFrame Answer(uint8_t type, uint8_t addr, uint8_t value, uint8_t cmd);
};

// Firmware receiver of one controller.
class SimFirmwareTarget {
public:
    // What the controller does at a block end instead of accepting the block.
    enum class BlockEnd {
        Accept,   // type 7 command 0x1F
        Reject,   // type 6 command 0x1F with the code
        NoStatus, // an answer that is no block status (type 6 command 4)
        Silent,   // no answer at all: only the converter's acknowledgement
    };
    struct Reaction {
        BlockEnd kind = BlockEnd::Accept;
        uint8_t code = 0; // error code for Reject
    };
    // Scripted reactions: for the block starting at image offset `blockStart`,
    // the n-th end of that block (0-based) gets reactions[n]; ends past the list
    // are accepted. `everyBlock` applies to every block end not scripted per block.
    struct Script {
        std::map<uint32_t, std::vector<Reaction>> perBlock;
        bool hasEveryBlock = false;
        Reaction everyBlock;
    };

    explicit SimFirmwareTarget(uint8_t busAdr) : busAdr_(busAdr) {}

    void SetScript(const Script& s);

    // Takes one frame of type 7 addressed to this controller (the caller has
    // checked type and address) and returns the answer frames, possibly none.
    std::vector<SimCanFrame> OnFrame(const SimCanFrame& f);

    // Images received completely (ended by a 0x15 frame that was accepted), in order.
    std::vector<std::vector<uint8_t>> Completed() const;
    // Frames that broke the protocol: wrong checksum, data outside a block,
    // wrong position byte, a block start that is not where the image stands.
    std::vector<std::string> Violations() const;
    // Every command byte received, in order (0x1D, 0x13, 0x14, 0x15).
    std::vector<uint8_t> Commands() const;
    // Every frame received (data bytes after the checksum), in order; only kept
    // when enabled, for the exact-frame tables.
    void KeepFrames(bool on);
    std::vector<std::vector<uint8_t>> Frames() const;
    int BlockEnds() const;
    size_t CompletedCount() const;
    std::vector<uint8_t> LastCompleted() const;
    size_t ViolationCount() const;
    std::vector<std::string> ViolationsFrom(size_t first) const;
    uint8_t BusAdr() const { return busAdr_; }

private:
    Reaction NextReaction(uint32_t blockStart);
    void Violation(const std::string& what);

    const uint8_t busAdr_;
    mutable std::mutex mu_;
    Script script_;
    std::map<uint32_t, int> endsSeen_; // block start -> block ends seen
    bool blockOpen_ = false;
    uint32_t blockStart_ = 0;
    std::vector<uint8_t> block_;  // bytes of the open block
    std::vector<uint8_t> image_;  // blocks accepted so far in this upload
    std::vector<std::vector<uint8_t>> completed_;
    std::vector<std::string> violations_;
    std::vector<uint8_t> commands_;
    bool keepFrames_ = false;
    std::vector<std::vector<uint8_t>> frames_;
    int blockEnds_ = 0;
};

class SimContext;
// In-process use (benchmarks): the firmware receiver of a controller of a
// simulator (nullptr when the scenario lists no controller with that bus
// address), and forgetting a simulator's receivers before it goes away.
SimFirmwareTarget* SimFirmwareTargetOf(SimContext& ctx, uint8_t bus);
void SimFirmwareForget(SimContext& ctx);

} // namespace kvsim
