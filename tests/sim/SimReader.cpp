/*
 * Simulates up to three reader boot loaders behind the tunnel. SimReaderBus checks each 40-byte
 * datagram, stores the frame of its channel, and Answer builds the reply from that channel's
 * Behaviour, whose counters are used up as requests arrive. The registered tunnel handler builds
 * one bus per SimContext on first use from the scenario's "readers" list. It compares completed
 * images and violations before and after each datagram to write notes, then sends the answer from
 * the main or the foreign socket. All bus state is guarded by mu_, and Answer runs with it held.
 */
#include "SimReader.h"

namespace kvsim {

// Processes each byte least significant bit first from 0, shifting right and xoring 0x8C whenever
// the outgoing bit of crc and data differ; no final xor, so an empty input gives 0.
uint8_t SimCrc8(const uint8_t* p, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((crc ^ b) & 1) != 0;
            crc >>= 1;
            if (mix)
                crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

// Layout: command, payload length, payload, payload CRC (only for a non-empty payload), then a CRC
// over all bytes before it. An empty payload gives 3 bytes and a 3-byte payload gives 7, the same
// lengths OnDatagram expects.
std::vector<uint8_t> SimReaderFrame(uint8_t cmd, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f{cmd, uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    if (!payload.empty())
        f.push_back(SimCrc8(payload.data(), payload.size()));
    f.push_back(SimCrc8(f.data(), f.size()));
    return f;
}

void SimReaderBus::Set(int channel, const Behaviour& b)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Clears the per-block answer counters so a new script starts at its first answer; boot state,
    // image, frames and completed images stay.
    readers_[channel].b = b;
    readers_[channel].blockAnswersUsed.clear();
}

// Frame bytes go to positions 2 to 37 only: a frame longer than 36 bytes is cut, and bytes 38 and
// 39 always stay zero.
static std::vector<uint8_t> TunnelDatagram(uint8_t b0, uint8_t ch, const std::vector<uint8_t>& frame)
{
    std::vector<uint8_t> d(40, 0);
    d[0] = b0;
    d[1] = ch;
    for (size_t i = 0; i < frame.size() && i + 2 < 38; ++i)
        d[2 + i] = frame[i];
    return d;
}

std::optional<std::vector<uint8_t>> SimReaderBus::OnDatagram(const uint8_t* d, size_t n)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (n != 40) {
        Violation("tunnel datagram of " + std::to_string(n) + " bytes");
        return std::nullopt;
    }
    // The closing datagram is counted and echoed even when its format checks failed.
    if (d[0] == 0xAB) {
        if (d[1] != 0xFF)
            Violation("closing datagram byte 1");
        for (size_t i = 2; i < 40; ++i)
            if (d[i] != 0) {
                Violation("closing datagram not zero-filled");
                break;
            }
        ++closing_;
        return TunnelDatagram(0xAB, 0xFF, {});
    }
    // Other first bytes are ignored without a violation.
    if (d[0] != 0xAA)
        return std::nullopt;
    const int ch = d[1];
    if (ch > 2) {
        Violation("reader-bus channel " + std::to_string(ch));
        return std::nullopt;
    }
    const uint8_t len = d[3];
    // A frame takes 3 bytes when empty and len + 4 otherwise; len 34 gives 38 bytes and just fits
    // after the two header bytes, len 35 is rejected.
    const size_t flen = len > 0 ? size_t(len) + 4 : 3;
    if (2 + flen > 40) {
        Violation("reader frame longer than the datagram");
        return std::nullopt;
    }
    std::vector<uint8_t> frame(d + 2, d + 2 + flen);
    for (size_t i = 2 + flen; i < 40; ++i)
        if (d[i] != 0) {
            Violation("tunnel datagram not zero-filled after the frame");
            break;
        }
    // A CRC mismatch is only noted: the frame is still stored and answered.
    if (len > 0 && SimCrc8(frame.data() + 2, len) != frame[2 + len])
        Violation("payload CRC of command " + std::to_string(frame[0]));
    if (SimCrc8(frame.data(), flen - 1) != frame[flen - 1])
        Violation("frame CRC of command " + std::to_string(frame[0]));
    // Stored before the presence check, so frames sent to an absent reader still show up in
    // Frames.
    readers_[ch].frames.push_back(frame);
    if (!readers_[ch].b.present)
        return std::nullopt;
    return Answer(ch, frame);
}

std::optional<std::vector<uint8_t>> SimReaderBus::Answer(int ch, const std::vector<uint8_t>& f)
{
    Reader& r = readers_[ch];
    Behaviour& b = r.b;
    const uint8_t cmd = f[0];
    const uint8_t n = f[1];
    auto out = [&](uint8_t c, const std::vector<uint8_t>& payload) {
        return std::optional<std::vector<uint8_t>>(TunnelDatagram(0xAA, uint8_t(ch), SimReaderFrame(c, payload)));
    };
    // Splits a block number into low and high byte, the order in which block frames carry it.
    auto lh = [](uint16_t v) { return std::pair<uint8_t, uint8_t>(uint8_t(v), uint8_t(v >> 8)); };

    switch (cmd) {
    case 0x0F: {
        // The first identity_wrong requests get a command 0x01 answer instead of the identity.
        if (b.identityWrongAnswers > 0) {
            --b.identityWrongAnswers;
            return out(0x01, {0});
        }
        const uint32_t id = b.identity;
        // Four zero bytes, then the identity, least significant byte first.
        return out(0x0F, {0, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)});
    }
    case 0x0D:
        // Checked in this order: silent answers are used up first, then never-ack answers status 0
        // forever, then each busy answer gives status 0 once. Only after those does the reader
        // enter boot with status 6, dropping any partial image.
        if (b.bootSilent > 0) {
            --b.bootSilent;
            return std::nullopt;
        }
        if (b.bootNeverAck)
            return out(0x0D, {0});
        if (b.bootBusy > 0) {
            --b.bootBusy;
            return out(0x0D, {0});
        }
        r.inBoot = true;
        r.expected = 0;
        r.image.clear();
        return out(0x0D, {6});
    case 0x0B: {
        if (n < 2) {
            Violation("block frame without block number");
            return std::nullopt;
        }
        if (!r.inBoot) {
            Violation("block outside the boot loader");
            // A block sent before entering boot gets the error answer 0x8B with code 3.
            return out(0x8B, {3, 0, 0});
        }
        const uint16_t k = uint16_t(f[2] | (f[3] << 8));
        const size_t L = size_t(n) - 2;
        // An oversized block is only noted and is still taken.
        if (L > 32)
            Violation("block of " + std::to_string(L) + " bytes");
        // A wrong block number is answered with code 10 and the number expected, e.g. block 5
        // while 3 is expected gives {10, 3, 0}.
        if (k != r.expected) {
            Violation("block " + std::to_string(k) + " while " + std::to_string(r.expected) +
                      " is expected");
            auto [lo, hi] = lh(r.expected);
            return out(0x8B, {10, lo, hi});
        }
        // Resizing to k * 32 first puts each block at offset k * 32: after a 20-byte block 1,
        // block 2 starts at 64, with 12 zero bytes between.
        auto take = [&] {
            r.image.resize(size_t(k) * 32);
            r.image.insert(r.image.end(), f.begin() + 4, f.begin() + 4 + long(L));
            r.expected = uint16_t(k + 1);
        };
        auto it = b.blocks.find(k);
        // Counts every arrival of block k with the right number, so the n-th one (0-based) uses
        // blocks[k][n] and later ones are accepted normally.
        const int used = r.blockAnswersUsed[k]++;
        if (it != b.blocks.end() && used < int(it->second.size())) {
            const Behaviour::BlockAnswer& a = it->second[size_t(used)];
            switch (a.kind) {
            // The block is not taken, so the answer repeats the number still expected.
            case Behaviour::BlockAnswer::Error: {
                auto [lo, hi] = lh(r.expected);
                return out(0x8B, {a.code, lo, hi});
            }
            case Behaviour::BlockAnswer::Pause: {
                // With "keep" the block is not taken, so the answer asks for the same number
                // again.
                if (!a.pauseKeepsBlock)
                    take();
                // pausedOther is only assigned here, so it stays in force for later resumes until
                // another pause answer changes it.
                r.pausedOther = a.expectOther;
                r.resumeSilent = a.resumeSilent;
                auto [lo, hi] = lh(r.expected);
                return out(0x0B, {1, lo, hi});
            }
            case Behaviour::BlockAnswer::End: {
                take();
                auto [lo, hi] = lh(r.expected);
                return out(0x0B, {5, lo, hi});
            }
            case Behaviour::BlockAnswer::Silent:
                return std::nullopt;
            case Behaviour::BlockAnswer::WrongLength:
                // The status has one byte less than the usual three, and the block is not taken.
                return out(0x0B, {0, 0});
            }
        }
        take();
        auto [lo, hi] = lh(r.expected);
        return out(0x0B, {0, lo, hi});
    }
    case 0x0C: {
        if (r.resumeSilent > 0) {
            --r.resumeSilent;
            return std::nullopt;
        }
        // A pause marked "other" makes the resume ask for a number five past the one expected.
        const uint16_t e = r.pausedOther ? uint16_t(r.expected + 5) : r.expected;
        auto [lo, hi] = lh(e);
        return out(0x0C, {11, lo, hi});
    }
    case 0x0E:
        if (b.appSilent > 0) {
            --b.appSilent;
            return std::nullopt;
        }
        if (b.appNeverAck)
            return out(0x0E, {0});
        // An image is kept only when the reader was in boot; a return to the application outside
        // boot adds nothing.
        if (r.inBoot)
            r.completed.push_back(r.image);
        r.inBoot = false;
        r.image.clear();
        return out(0x0E, {6});
    default:
        Violation("unknown reader command " + std::to_string(cmd));
        return std::nullopt;
    }
}

// Each accessor returns a copy taken under the lock, which the tunnel handler compares before and
// after a datagram.
std::vector<std::vector<uint8_t>> SimReaderBus::Completed(int channel) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return readers_[channel].completed;
}

std::vector<std::vector<uint8_t>> SimReaderBus::Frames(int channel) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return readers_[channel].frames;
}

std::vector<std::string> SimReaderBus::Violations() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return violations_;
}

int SimReaderBus::ClosingDatagrams() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return closing_;
}

bool SimReaderBus::InBoot(int channel) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return readers_[channel].inBoot;
}

} // namespace kvsim

// ---------------------------------------------------------------------------
// The readers inside the simulator: tunnel (0xAA) and closing (0xAB)
// datagrams of 40 bytes go to the simulator's reader bus.
//
// Scenario key "readers": one object per reader that is present:
//   { "channel": 0, "identity": 167838211, "identity_wrong": n,
//     "boot_silent": n, "boot_busy": n, "boot_never_ack": true,
//     "app_silent": n, "app_never_ack": true,
//     "blocks": { "<block number>": [ {"kind": "error", "code": 8},
//                                     {"kind": "pause", "keep": true, "resume_silent": n, "other": false},
//                                     {"kind": "end"}, {"kind": "silent"}, {"kind": "wrong_length"} ] } }
// Without "readers" the tunnel is not answered at all. With
// "readers_foreign_noise": true every answer is preceded by an "ERROR MODEL"
// answer from the simulator's foreign socket; with "readers_reply_foreign":
// true the answers themselves go out from the foreign socket (another port,
// or another host when "foreign_bind" names one).
// Notes written to the record:
//   "rdr image ch=<c> len=<n> hex=<HEX>"   the image a reader held when told to return to its application
//   "rdr violation: <what>"
#include "SimHooks.h"

#include <memory>

namespace kvsim {
namespace {

struct ReaderSide {
    std::mutex mu;
    std::map<SimContext*, std::unique_ptr<SimReaderBus>> buses;
};

ReaderSide& RSide() {
    static ReaderSide s;
    return s;
}

// Missing keys keep the defaults, and a missing or unknown "kind" becomes an error answer with
// code 0. Block keys are parsed as decimal numbers, and each block's answers keep their list
// order.
SimReaderBus::Behaviour BehaviourOf(const nlohmann::json& j) {
    SimReaderBus::Behaviour b;
    b.present = true;
    b.identity = j.value("identity", b.identity);
    b.identityWrongAnswers = j.value("identity_wrong", 0);
    b.bootSilent = j.value("boot_silent", 0);
    b.bootBusy = j.value("boot_busy", 0);
    b.bootNeverAck = j.value("boot_never_ack", false);
    b.appSilent = j.value("app_silent", 0);
    b.appNeverAck = j.value("app_never_ack", false);
    if (j.contains("blocks"))
        for (auto it = j["blocks"].begin(); it != j["blocks"].end(); ++it)
            for (const auto& a : it.value()) {
                SimReaderBus::Behaviour::BlockAnswer ans;
                const std::string kind = a.value("kind", std::string("error"));
                using K = SimReaderBus::Behaviour::BlockAnswer;
                ans.kind = kind == "pause" ? K::Pause
                         : kind == "end" ? K::End
                         : kind == "silent" ? K::Silent
                         : kind == "wrong_length" ? K::WrongLength
                                                  : K::Error;
                ans.code = static_cast<uint8_t>(a.value("code", 0));
                ans.pauseKeepsBlock = a.value("keep", false);
                ans.resumeSilent = a.value("resume_silent", 0);
                ans.expectOther = a.value("other", false);
                b.blocks[static_cast<uint16_t>(std::stoul(it.key()))].push_back(ans);
            }
    return b;
}

// The first call for a context builds its bus and later calls return it. Without "readers" nothing
// is cached, so each call checks the scenario again. Unlisted channels stay absent, entries
// outside 0 to 2 are skipped, and a repeated channel takes the later entry because Set replaces
// it.
SimReaderBus* BusFor(SimContext& ctx) {
    ReaderSide& s = RSide();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.buses.find(&ctx);
    if (it != s.buses.end()) return it->second.get();
    const nlohmann::json& sc = ctx.Scenario();
    if (!sc.contains("readers")) return nullptr;
    auto bus = std::make_unique<SimReaderBus>();
    SimReaderBus::Behaviour absent;
    absent.present = false;
    for (int ch = 0; ch < 3; ++ch) bus->Set(ch, absent);
    for (const auto& r : sc["readers"]) {
        const int ch = r.value("channel", 0);
        if (ch >= 0 && ch < 3) bus->Set(ch, BehaviourOf(r));
    }
    SimReaderBus* raw = bus.get();
    s.buses.emplace(&ctx, std::move(bus));
    return raw;
}

const Registrar readerRegistrar([] {
    RegisterTunnelHandler([](SimContext& ctx, const Datagram& d) {
        // Only tunnel and closing datagrams are consumed; any other first byte is left to the next
        // handler.
        if (d.bytes.empty() || (d.bytes[0] != 0xAA && d.bytes[0] != 0xAB)) return false;
        SimReaderBus* bus = BusFor(ctx);
        if (!bus) return true; // no readers: no answer
        size_t done[3];
        // Counts taken before the datagram, so only what this datagram added gets a note.
        for (int ch = 0; ch < 3; ++ch) done[ch] = bus->Completed(ch).size();
        const size_t violBefore = bus->Violations().size();
        auto answer = bus->OnDatagram(d.bytes.data(), d.bytes.size());
        const auto viol = bus->Violations();
        for (size_t i = violBefore; i < viol.size(); ++i) ctx.Note("rdr violation: " + viol[i]);
        for (int ch = 0; ch < 3; ++ch) {
            const auto imgs = bus->Completed(ch);
            // One datagram completes at most one image per channel, so only the last one is noted.
            if (imgs.size() > done[ch])
                ctx.Note("rdr image ch=" + std::to_string(ch) + " len=" + std::to_string(imgs.back().size()) +
                         " hex=" + ToHex(imgs.back()));
        }
        // The noise goes only before tunnel answers, not before the closing echo: an error frame
        // from the foreign socket, aimed at the request's channel.
        if (answer && ctx.Scenario().value("readers_foreign_noise", false) && d.bytes[0] == 0xAA) {
            // Another sender answers first, with an error that would end the update.
            ctx.ReplyForeign(TunnelDatagram(0xAA, d.bytes[1], SimReaderFrame(0x8B, {1, 0, 0})));
        }
        if (answer) {
            if (ctx.Scenario().value("readers_reply_foreign", false))
                ctx.ReplyForeign(*answer);
            else
                ctx.Reply(*answer);
        }
        return true;
    });
});

} // namespace
} // namespace kvsim
