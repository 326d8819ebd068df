#pragma once
// The readers on the three reader-bus channels of a simulated LAN controller,
// reached through the tunnel datagram (0xAA, channel, reader frame) on port
// 5001: identity query, boot-loader entry, 32-byte firmware blocks with pause
// and resume, return to the application. Each reader rebuilds the image it is
// sent and keeps every image it received in full.
//
// The class knows nothing of sockets: the simulator passes it every 40-byte
// tunnel or closing datagram and sends back what it returns.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvsim {

// Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1, reflected, initial 0).
uint8_t SimCrc8(const uint8_t* p, size_t n);
// A reader frame: command, payload length, payload, [payload CRC], frame CRC.
std::vector<uint8_t> SimReaderFrame(uint8_t cmd, const std::vector<uint8_t>& payload);

class SimReaderBus {
public:
    // What one reader does; every count is used up one answer at a time.
    struct Behaviour {
        bool present = true;          // no reader: the tunnel gives no answer
        uint32_t identity = 0x0A000203; // model 10 (T64-EHT), fw 2.3
        int identityWrongAnswers = 0; // identity queries answered with another command
        int bootSilent = 0;           // 0x0D frames left unanswered
        int bootBusy = 0;             // 0x0D answered "switching" (no acknowledgement)
        bool bootNeverAck = false;    // 0x0D never acknowledged
        int appSilent = 0;            // 0x0E frames left unanswered
        bool appNeverAck = false;     // 0x0E never acknowledged
        // Per block number: scripted answers to that block, in turn; past the
        // list the block is accepted.
        struct BlockAnswer {
            enum Kind { Error, Pause, End, Silent, WrongLength } kind = Error;
            uint8_t code = 0;          // Error: error code (bit 7 is added)
            bool pauseKeepsBlock = false; // Pause: the block is not taken, the same number is expected
            int resumeSilent = 0;      // Pause: 0x0C frames left unanswered
            bool expectOther = false;  // Pause: the resume names a block number out of step
        };
        std::map<uint16_t, std::vector<BlockAnswer>> blocks;
    };

    void Set(int channel, const Behaviour& b);
    // Handles one datagram to port 5001 that begins with 0xAA or 0xAB; returns
    // the answer datagram, or nothing.
    std::optional<std::vector<uint8_t>> OnDatagram(const uint8_t* d, size_t n);

    // Images received completely: the reader was told to return to its
    // application after it had taken at least one block; in order.
    std::vector<std::vector<uint8_t>> Completed(int channel) const;
    // Frames received per channel (the frame bytes as sent, trailing zeros dropped
    // up to the frame length given by its header).
    std::vector<std::vector<uint8_t>> Frames(int channel) const;
    std::vector<std::string> Violations() const;
    int ClosingDatagrams() const;
    bool InBoot(int channel) const;

private:
    struct Reader {
        Behaviour b;
        bool inBoot = false;
        uint16_t expected = 0;       // block number the reader waits for
        bool pausedKeep = false;     // pause pending: resume names `expected`
        bool pausedOther = false;
        int resumeSilent = 0;
        std::vector<uint8_t> image;
        std::map<uint16_t, int> blockAnswersUsed;
        std::vector<std::vector<uint8_t>> completed;
        std::vector<std::vector<uint8_t>> frames;
    };
    std::optional<std::vector<uint8_t>> Answer(int ch, const std::vector<uint8_t>& frame);
    void Violation(const std::string& s) { violations_.push_back(s); }

    mutable std::mutex mu_;
    Reader readers_[3];
    std::vector<std::string> violations_;
    int closing_ = 0;
};

} // namespace kvsim
