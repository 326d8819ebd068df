/*
 * Simulates the receiving end of a firmware upload over CAN. A handler registered for type-7
 * requests copies each request into a SimCanFrame and finds the SimFirmwareTarget for the
 * addressed bus, creating it on first use from the scenario's "controllers" entry. The target's
 * OnFrame checks the frame against the block protocol, assembles the image and returns status
 * answers, which the handler encodes as 16-byte datagrams before noting new violations and
 * completed images. Targets live in a process-wide map, guarded by its own mutex, until
 * SimFirmwareForget drops them; each target also locks its own mutex, so a test can read results
 * while frames arrive.
 */
#include "SimFirmware.h"

#include <cstring>
#include <memory>

namespace kvsim {

// Layout: bytes 0-1 are the sequence number (little-endian), byte 2 the DLC, byte 3 a flag (0x80
// extended, 0x00 standard), bytes 4-7 the identifier (little-endian) and bytes 8-15 the data.
// Returns false for any other length, a DLC above 8 or another flag byte; seq and f.dlc may
// already be overwritten by then.
bool SimCanFrame::FromDatagram(const uint8_t* d, size_t n, SimCanFrame& f, uint16_t& seq)
{
    if (n != 16)
        return false;
    seq = uint16_t(d[0] | (d[1] << 8));
    f.dlc = d[2];
    if (f.dlc > 8)
        return false;
    if (d[3] == 0x80)
        f.extended = true;
    else if (d[3] == 0x00)
        f.extended = false;
    else
        return false;
    f.id = uint32_t(d[4]) | (uint32_t(d[5]) << 8) | (uint32_t(d[6]) << 16) | (uint32_t(d[7]) << 24);
    // All 8 data bytes are copied whatever the DLC.
    std::memcpy(f.data, d + 8, 8);
    return true;
}

void SimCanFrame::ToDatagram(uint16_t seq, uint8_t out[16]) const
{
    // Zeroing first leaves the data bytes beyond dlc at zero.
    std::memset(out, 0, 16);
    out[0] = uint8_t(seq);
    out[1] = uint8_t(seq >> 8);
    out[2] = dlc;
    out[3] = extended ? 0x80 : 0x00;
    out[4] = uint8_t(id);
    out[5] = uint8_t(id >> 8);
    out[6] = uint8_t(id >> 16);
    out[7] = uint8_t(id >> 24);
    for (int i = 0; i < dlc && i < 8; ++i)
        out[8 + i] = data[i];
}

// Packs type into bits 26 and up, addr into 18..25, value into 8..15 and cmd into 0..7, with a
// checksum that makes addr+value+cmd+byte zero mod 256. Example: type 7, addr 5, value 0, cmd 0x1F
// gives id 0x1C14001F and byte 0-36 = 0xDC, since 5+31+220 = 256.
SimCanFrame SimCanFrame::Answer(uint8_t type, uint8_t addr, uint8_t value, uint8_t cmd)
{
    SimCanFrame f;
    f.extended = true;
    f.id = (uint32_t(type) << 26) | (uint32_t(addr) << 18) | (uint32_t(value) << 8) | cmd;
    f.dlc = 1;
    f.data[0] = uint8_t(0 - (addr + value + cmd));
    return f;
}

void SimFirmwareTarget::SetScript(const Script& s)
{
    std::lock_guard<std::mutex> lk(mu_);
    script_ = s;
    // Restarts the per-block counters, so each perBlock list is used again from its first entry.
    endsSeen_.clear();
}

void SimFirmwareTarget::KeepFrames(bool on)
{
    std::lock_guard<std::mutex> lk(mu_);
    keepFrames_ = on;
}

// Called from OnFrame with mu_ held; n counts earlier ends of this block, from zero. A block
// listed in perBlock takes entry n of its list and falls back to a default-constructed Reaction,
// not everyBlock, once the list runs out: [reject] rejects the first end and not a retry.
SimFirmwareTarget::Reaction SimFirmwareTarget::NextReaction(uint32_t blockStart)
{
    int n = endsSeen_[blockStart]++;
    auto it = script_.perBlock.find(blockStart);
    if (it != script_.perBlock.end()) {
        if (n < int(it->second.size()))
            return it->second[size_t(n)];
        return Reaction{};
    }
    if (script_.hasEveryBlock)
        return script_.everyBlock;
    return Reaction{};
}

void SimFirmwareTarget::Violation(const std::string& what)
{
    violations_.push_back(what);
}

// The command is logged before any check, so Commands() also holds rejected frames. Data byte 0 is
// the checksum; the payload is data[1..dlc-1].
std::vector<SimCanFrame> SimFirmwareTarget::OnFrame(const SimCanFrame& f)
{
    std::lock_guard<std::mutex> lk(mu_);
    const uint8_t cmd = f.Cmd();
    commands_.push_back(cmd);
    std::vector<SimCanFrame> out;

    if (!f.extended || f.dlc < 1) {
        Violation("frame without checksum byte");
        return out;
    }
    // Bus address, host address (bits 8..15 of the identifier), command and
    // every data byte add up to zero.
    unsigned sum = f.Addr() + f.Value() + cmd;
    for (int i = 0; i < f.dlc; ++i)
        sum += f.data[i];
    if ((sum & 0xFF) != 0)
        Violation("checksum of command " + std::to_string(cmd));
    if (f.Value() != 0)
        Violation("host address not 0");

    const uint8_t* d = f.data + 1;
    const int len = f.dlc - 1;
    // Stored frames hold the payload without the checksum byte.
    if (keepFrames_)
        frames_.emplace_back(d, d + len);

    switch (cmd) {
    // Two position bytes give multiples of 256: 0x01,0x02 means 0x020100. Position 0 starts a new
    // image; any other must equal the current image length. The block opens even after a position
    // violation.
    case 0x1D: { // block start: position bits 8..15, 16..23, then up to 5 bytes
        if (len < 2 || len > 7) {
            Violation("0x1D length");
            return out;
        }
        const uint32_t pos = (uint32_t(d[0]) << 8) | (uint32_t(d[1]) << 16);
        const uint32_t expectedPos = uint32_t(image_.size());
        if (pos == 0)
            image_.clear(); // a new upload (also after one that was stopped)
        else if (pos != expectedPos)
            Violation("block start " + std::to_string(pos) + " while image stands at " +
                      std::to_string(expectedPos));
        blockOpen_ = true;
        blockStart_ = pos;
        block_.assign(d + 2, d + len);
        return out;
    }
    case 0x13: // middle of a block: up to 7 bytes
        if (!blockOpen_) {
            Violation("0x13 outside a block");
            return out;
        }
        if (len < 1)
            Violation("0x13 without data");
        // Bytes are appended even after a violation above.
        block_.insert(block_.end(), d, d + len);
        if (block_.size() > 256)
            Violation("block longer than 256 bytes");
        return out;
    // d[0] is the low byte of the end offset, followed by up to 6 data bytes; 0x14 closes a full
    // 256-byte block, 0x15 the last block. Example: 40 bytes at 0x200 end at 0x228, so d[0] must
    // be 0x28.
    case 0x14:
    case 0x15: {
        if (!blockOpen_ || len < 1) {
            Violation("block end outside a block");
            return out;
        }
        block_.insert(block_.end(), d + 1, d + len);
        const uint32_t end = blockStart_ + uint32_t(block_.size());
        if (d[0] != uint8_t(end))
            Violation("block end position byte " + std::to_string(d[0]) + " for end " +
                      std::to_string(end));
        if (block_.size() > 256)
            Violation("block longer than 256 bytes");
        if (cmd == 0x14 && block_.size() != 256)
            Violation("0x14 ends a short block");
        blockOpen_ = false;
        ++blockEnds_;
        const Reaction r = NextReaction(blockStart_);
        switch (r.kind) {
        case BlockEnd::Accept:
            // Cutting back to the block start makes an accepted block that is sent again replace
            // its earlier copy instead of doubling it; a shorter image is padded with zeros.
            image_.resize(blockStart_);
            image_.insert(image_.end(), block_.begin(), block_.end());
            if (cmd == 0x15) {
                // 0x15 hands the image over and leaves an empty one for the next upload.
                completed_.push_back(image_);
                image_.clear();
            }
            out.push_back(SimCanFrame::Answer(7, busAdr_, 0, 0x1F));
            break;
        case BlockEnd::Reject:
            // A reject carries its code in the value field; NoStatus answers with command 0x04 and
            // the bus address as value.
            out.push_back(SimCanFrame::Answer(6, busAdr_, r.code, 0x1F));
            break;
        case BlockEnd::NoStatus:
            out.push_back(SimCanFrame::Answer(6, busAdr_, busAdr_, 0x04));
            break;
        case BlockEnd::Silent:
            break;
        }
        // The block closes whatever the reaction; after a reject, image_ keeps its length, so
        // resending at the same start passes the position check.
        block_.clear();
        return out;
    }
    default:
        Violation("unknown firmware command " + std::to_string(cmd));
        return out;
    }
}

// Each accessor returns a copy taken under mu_.
std::vector<std::vector<uint8_t>> SimFirmwareTarget::Completed() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return completed_;
}

std::vector<std::string> SimFirmwareTarget::Violations() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return violations_;
}

std::vector<uint8_t> SimFirmwareTarget::Commands() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return commands_;
}

std::vector<std::vector<uint8_t>> SimFirmwareTarget::Frames() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
}

int SimFirmwareTarget::BlockEnds() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return blockEnds_;
}

size_t SimFirmwareTarget::CompletedCount() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return completed_.size();
}

std::vector<uint8_t> SimFirmwareTarget::LastCompleted() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return completed_.empty() ? std::vector<uint8_t>() : completed_.back();
}

size_t SimFirmwareTarget::ViolationCount() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return violations_.size();
}

// Returns violations from index first on, or none when first is past the end; the handler passes
// the count taken before a frame to get only that frame's violations.
std::vector<std::string> SimFirmwareTarget::ViolationsFrom(size_t first) const
{
    std::lock_guard<std::mutex> lk(mu_);
    if (first >= violations_.size())
        return {};
    return std::vector<std::string>(violations_.begin() + long(first), violations_.end());
}

} // namespace kvsim

// ---------------------------------------------------------------------------
// The firmware side inside the simulator: every type-7 frame to a controller
// listed in the scenario goes to that controller's SimFirmwareTarget.
//
// Scenario, per entry of "controllers":
//   "firmware": { "every": {"end": "reject"|"nostatus"|"silent"|"accept", "code": 8},
//                 "blocks": { "<block start offset>": [ {"end": ..., "code": ...}, ... ] } }
// Notes written to the record:
//   "fw image bus=<bus> len=<n> hex=<HEX>"   an image received completely
//   "fw violation bus=<bus>: <what>"           a frame that broke the protocol
#include "SimHooks.h"

namespace kvsim {
namespace {

// Any other "end", or none, keeps the kind of a default-constructed Reaction; "code" defaults to 0
// and is cut to 8 bits.
SimFirmwareTarget::Reaction ReactionOf(const nlohmann::json& j) {
    SimFirmwareTarget::Reaction r;
    const std::string end = j.value("end", std::string("accept"));
    if (end == "reject") r.kind = SimFirmwareTarget::BlockEnd::Reject;
    else if (end == "nostatus") r.kind = SimFirmwareTarget::BlockEnd::NoStatus;
    else if (end == "silent") r.kind = SimFirmwareTarget::BlockEnd::Silent;
    r.code = static_cast<uint8_t>(j.value("code", 0));
    return r;
}

// Keyed by context pointer so that simulators in one process keep separate targets.
struct FirmwareSide {
    std::mutex mu;
    // per simulator, per bus address
    std::map<SimContext*, std::map<uint8_t, std::unique_ptr<SimFirmwareTarget>>> targets;
};

FirmwareSide& Side() {
    static FirmwareSide s;
    return s;
}

// Takes the first "controllers" entry whose "bus" equals bus; entries without one read as -1 and
// never match. Nothing is cached on a miss, so each frame to an unlisted bus rescans. Returned
// pointers stay valid until SimFirmwareForget, as the map owns the targets.
SimFirmwareTarget* TargetFor(SimContext& ctx, uint8_t bus) {
    FirmwareSide& s = Side();
    std::lock_guard<std::mutex> lk(s.mu);
    auto& perSim = s.targets[&ctx];
    auto it = perSim.find(bus);
    if (it != perSim.end()) return it->second.get();
    const nlohmann::json& sc = ctx.Scenario();
    if (!sc.contains("controllers")) return nullptr;
    for (const auto& c : sc["controllers"]) {
        if (c.value("bus", -1) != bus) continue;
        auto t = std::make_unique<SimFirmwareTarget>(bus);
        if (c.contains("firmware")) {
            const auto& fw = c["firmware"];
            SimFirmwareTarget::Script script;
            if (fw.contains("every")) {
                script.hasEveryBlock = true;
                script.everyBlock = ReactionOf(fw["every"]);
            }
            if (fw.contains("blocks"))
                for (auto b = fw["blocks"].begin(); b != fw["blocks"].end(); ++b)
                    for (const auto& r : b.value())
                        script.perBlock[static_cast<uint32_t>(std::stoul(b.key()))].push_back(ReactionOf(r));
            t->SetScript(script);
        }
        SimFirmwareTarget* raw = t.get();
        perSim.emplace(bus, std::move(t));
        return raw;
    }
    return nullptr;
}

} // namespace

SimFirmwareTarget* SimFirmwareTargetOf(SimContext& ctx, uint8_t bus) { return TargetFor(ctx, bus); }

// Without this, entries keyed by a destroyed simulator's address remain, and a new context at that
// address would reuse them.
void SimFirmwareForget(SimContext& ctx) {
    FirmwareSide& s = Side();
    std::lock_guard<std::mutex> lk(s.mu);
    s.targets.erase(&ctx);
}

namespace {
const Registrar firmwareRegistrar([] {
    RegisterCanHandler(7, -1, [](SimContext& ctx, const CanRequest& rq, CanResponse& out) {
        SimFirmwareTarget* t = TargetFor(ctx, rq.bus);
        if (!t) return; // no such controller: the converter only acknowledges
        SimCanFrame f;
        f.id = rq.id;
        f.extended = rq.extended;
        f.dlc = rq.dlc;
        std::memcpy(f.data, rq.data, 8);
        // Counts taken before OnFrame let the notes below cover only what this frame produced.
        const size_t doneBefore = t->CompletedCount();
        const size_t violBefore = t->ViolationCount();
        const std::vector<SimCanFrame> answers = t->OnFrame(f);
        out.handled = true;
        out.ack = true;
        for (const SimCanFrame& a : answers) {
            uint8_t d[16];
            a.ToDatagram(0, d);
            out.answers.emplace_back(d, d + 16);
        }
        const std::string bus = std::to_string(rq.bus);
        for (const std::string& v : t->ViolationsFrom(violBefore)) ctx.Note("fw violation bus=" + bus + ": " + v);
        if (t->CompletedCount() > doneBefore) {
            const std::vector<uint8_t> img = t->LastCompleted();
            ctx.Note("fw image bus=" + bus + " len=" + std::to_string(img.size()) + " hex=" + ToHex(img));
        }
    });
});

} // namespace
} // namespace kvsim
