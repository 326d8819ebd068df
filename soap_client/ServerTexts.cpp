#include "ServerTexts.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kv::soapclient {
namespace {

// Masking reads the text in stretches of kStretch bytes, so that what it keeps
// in memory does not grow with the text. A reading of a stretch starts
// kSettle bytes before it: decoding a stretch from a point inside an escape
// reads that escape's bytes one by one, and every level of decoding is back in
// step with a decoding of the whole text within 24 of its units (an escape has
// at most 13 bytes, none of them after the first an '&' or '%'). Over three
// levels that is at most 12 + 24 * 13 + 24 * 169 bytes of the text.
constexpr std::size_t kStretch = 256 * 1024;
constexpr std::size_t kSettle = 8192;
// Levels of decoding read besides the text as it is: escaped twice is the most
// that a server's page makes of a text; one level more costs little.
constexpr int kLevels = 3;
// A reading ends early where the stretch cuts an escape short; the last
// kUnsettledTail units of a three-level reading may differ from a reading of
// the whole text.
constexpr std::size_t kUnsettledTail = 64;
// Shortest beginning of the password masked before a cut mark.
constexpr std::size_t kShortestCutPart = 3;

struct Reference {
    char utf8[4];
    uint8_t bytes;   // of utf8
    uint8_t length;  // bytes of "&...;"
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void SetUtf8(Reference& r, uint32_t cp) {
    auto put = [&](uint32_t b) { r.utf8[r.bytes++] = static_cast<char>(b); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

// The reference that starts at s[at] ('&'): one of the five XML entities or a
// decimal or hexadecimal character reference of a Unicode scalar value. Looks
// no further than the longest reference reaches.
std::optional<Reference> ReferenceAt(std::string_view s, std::size_t at) {
    const std::size_t semi = s.substr(at + 1, 12).find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = s.substr(at + 1, semi);
    Reference r{{}, 0, static_cast<uint8_t>(semi + 2)};
    static const std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, c] : kNamed)
        if (name == n) {
            r.utf8[r.bytes++] = c;
            return r;
        }
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    uint32_t cp = 0;
    for (char c : digits) {
        const int d = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (cp > 0x10FFFF) return std::nullopt;
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    SetUtf8(r, cp);
    return r;
}

// A reference the text shows decoded: nothing that would be a control character.
bool Shown(const Reference& r) {
    const unsigned char c = static_cast<unsigned char>(r.utf8[0]);
    return r.bytes > 1 || (c >= 0x20 && c != 0x7F);
}

// One reading of a stretch of the text: its bytes and, for each, the bytes of
// the stretch it stands for, [from, to), counted from the stretch's reading
// start (a server's answer, and so any text read here, is far below 4 GiB). A byte that stands for one byte is
// that byte as the text has it; so a '+' that stands for one byte is a '+' as
// typed, which a form-encoded value uses for a blank.
class Reading {
public:
    std::size_t size() const { return n_; }
    std::string_view Bytes() const { return {bytes_.get(), n_}; }
    uint32_t From(std::size_t i) const { return from_[i]; }
    uint32_t To(std::size_t i) const { return to_[i]; }
    // The first unit that stands for bytes at or after `at`.
    std::size_t FirstFrom(uint32_t at) const {
        return static_cast<std::size_t>(std::lower_bound(from_.get(), from_.get() + n_, at) - from_.get());
    }
    bool TypedPlus(std::size_t i) const { return bytes_[i] == '+' && to_[i] - from_[i] == 1; }

    // Room for `n` units, none held. A decoding never makes more units than
    // it reads, so a reading has room for every reading decoded from it.
    void Clear(std::size_t n) {
        n_ = 0;
        if (n <= cap_) return;
        bytes_ = std::make_unique_for_overwrite<char[]>(n);
        from_ = std::make_unique_for_overwrite<uint32_t[]>(n);
        to_ = std::make_unique_for_overwrite<uint32_t[]>(n);
        cap_ = n;
    }
    // The text itself: each byte stands for itself.
    void SetText(std::string_view text) {
        Clear(text.size());
        std::memcpy(bytes_.get(), text.data(), text.size());
        for (uint32_t i = 0; i < text.size(); ++i) {
            from_[i] = i;
            to_[i] = i + 1;
        }
        n_ = text.size();
    }
    void Push(char b, uint32_t from, uint32_t to) {
        bytes_[n_] = b;
        from_[n_] = from;
        to_[n_] = to;
        ++n_;
    }
    // The units [begin, end) of `other` as they are.
    void Append(const Reading& other, std::size_t begin, std::size_t end) {
        const std::size_t n = end - begin;
        std::memcpy(bytes_.get() + n_, other.bytes_.get() + begin, n);
        std::memcpy(from_.get() + n_, other.from_.get() + begin, n * sizeof(uint32_t));
        std::memcpy(to_.get() + n_, other.to_.get() + begin, n * sizeof(uint32_t));
        n_ += n;
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::unique_ptr<uint32_t[]> from_, to_;
    std::size_t n_ = 0, cap_ = 0;
};

// What one level of decoding decodes: character references, percent
// escapes, or both in one pass.
enum Layers : unsigned { kReferences = 1, kPercent = 2, kBoth = kReferences | kPercent };

// Where `c` stands next in s from `at` on; s.size() where it does not.
std::size_t Next(std::string_view s, std::size_t at, char c) {
    const void* p = at < s.size() ? std::memchr(s.data() + at, c, s.size() - at) : nullptr;
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s.data()) : s.size();
}

// The escapes of some layers in a text, one after the other.
class Escapes {
public:
    Escapes(std::string_view s, unsigned layers)
        : s_(s), amp_(layers & kReferences ? Next(s, 0, '&') : s.size()),
          pct_(layers & kPercent ? Next(s, 0, '%') : s.size()) {}
    // Where the next one stands from `at` on.
    std::size_t From(std::size_t at) {
        if (amp_ < at) amp_ = Next(s_, at, '&');
        if (pct_ < at) pct_ = Next(s_, at, '%');
        return std::min(amp_, pct_);
    }

private:
    std::string_view s_;
    std::size_t amp_, pct_;
};

bool PercentAt(std::string_view s, std::size_t i) {
    return s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0;
}

// One more level of decoding of the given layers into `out`. False, with
// `out` left as it was, when there is nothing of them to decode.
bool DecodeOnce(const Reading& in, unsigned layers, Reading& out) {
    const std::string_view s = in.Bytes();
    Escapes escapes(s, layers);
    std::size_t i = escapes.From(0);
    bool changed = false;
    std::size_t copied = 0; // units of `in` before i that are in `out`
    while (i < s.size()) {
        std::size_t length = 0;
        if (s[i] == '&') {
            if (auto r = ReferenceAt(s, i)) {
                if (!changed) out.Clear(s.size());
                changed = true;
                out.Append(in, copied, i);
                for (uint8_t k = 0; k < r->bytes; ++k) out.Push(r->utf8[k], in.From(i), in.To(i + r->length - 1));
                length = r->length;
            }
        } else if (PercentAt(s, i)) {
            if (!changed) out.Clear(s.size());
            changed = true;
            out.Append(in, copied, i);
            out.Push(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])), in.From(i), in.To(i + 2));
            length = 3;
        }
        if (length) copied = i + length;
        i = escapes.From(i + (length ? length : 1));
    }
    if (changed) out.Append(in, copied, s.size());
    return changed;
}

// The bytes of the text that hold a form of the password, one bit each.
class MaskBits {
public:
    explicit MaskBits(std::size_t n) : words_((n + 63) / 64, 0) {}
    void Set(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        const std::size_t wa = begin / 64, wb = (end - 1) / 64;
        const uint64_t first = ~uint64_t{0} << (begin % 64);
        const uint64_t last = ~uint64_t{0} >> (63 - (end - 1) % 64);
        if (wa == wb) {
            words_[wa] |= first & last;
            return;
        }
        words_[wa] |= first;
        for (std::size_t w = wa + 1; w < wb; ++w) words_[w] = ~uint64_t{0};
        words_[wb] |= last;
    }
    bool Test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
    bool Any() const {
        return std::any_of(words_.begin(), words_.end(), [](uint64_t w) { return w != 0; });
    }
    // The first byte from `at` on that is (`value`) or is not masked; `n` when none is.
    std::size_t Next(std::size_t at, bool value, std::size_t n) const {
        while (at < n) {
            uint64_t w = words_[at / 64];
            if (!value) w = ~w;
            w &= ~uint64_t{0} << (at % 64);
            if (w) return std::min(n, at / 64 * 64 + static_cast<std::size_t>(std::countr_zero(w)));
            at = (at / 64 + 1) * 64;
        }
        return n;
    }

private:
    std::vector<uint64_t> words_;
};

// Shift-and matching of the password over a reading: bit j of the state says
// that the last j + 1 bytes read are the password's first j + 1. A '+' as
// typed also stands for a blank.
class PasswordMatcher {
public:
    explicit PasswordMatcher(std::string_view password)
        : m_(password.size()), words_((m_ + 63) / 64), table_(256 * words_, 0), plusOrBlank_(words_),
          state_(words_, 0), first_(password[0]) {
        for (std::size_t j = 0; j < m_; ++j)
            table_[static_cast<unsigned char>(password[j]) * words_ + j / 64] |= uint64_t{1} << (j % 64);
        for (std::size_t w = 0; w < words_; ++w) plusOrBlank_[w] = Row('+')[w] | Row(' ')[w];
        // Bits of the beginnings that a cut mark may follow: kShortestCutPart
        // to m - 1 bytes.
        if (m_ > kShortestCutPart && m_ <= 64)
            cutBits_ = (~uint64_t{0} << (kShortestCutPart - 1)) & (~uint64_t{0} >> (65 - m_));
    }
    std::size_t size() const { return m_; }
    void Reset() { std::fill(state_.begin(), state_.end(), 0); }
    bool Idle() const { return words_ == 1 ? state_[0] == 0 : std::all_of(state_.begin(), state_.end(), IsZero); }
    // Whether a cut mark read now could follow a beginning of the password.
    bool MayBeCut() const { return words_ == 1 ? (state_[0] & cutBits_) != 0 : !Idle(); }
    // Where the password can begin in `b` from `at` on, before `end`.
    std::size_t NextStart(std::string_view b, std::size_t at, std::size_t end) const {
        auto find = [&](char c) {
            const void* p = std::memchr(b.data() + at, c, end - at);
            return p ? static_cast<std::size_t>(static_cast<const char*>(p) - b.data()) : end;
        };
        // A blank may also stand as a '+'.
        return first_ == ' ' ? std::min(find(' '), find('+')) : find(first_);
    }
    // Reads one byte; true when the password ends with it.
    bool Step(char byte, bool typedPlus) {
        const uint64_t* row = typedPlus ? plusOrBlank_.data() : Row(byte);
        if (words_ == 1) {
            state_[0] = ((state_[0] << 1) | 1) & row[0];
            return (state_[0] >> (m_ - 1)) & 1;
        }
        uint64_t carry = 1;
        for (std::size_t w = 0; w < words_; ++w) {
            const uint64_t next = state_[w] >> 63;
            state_[w] = ((state_[w] << 1) | carry) & row[w];
            carry = next;
        }
        return (state_[(m_ - 1) / 64] >> ((m_ - 1) % 64)) & 1;
    }
    // The longest beginning of the password, of kShortestCutPart to m - 1
    // bytes, that the bytes read end with; 0 when there is none.
    std::size_t LongestCutBeginning() const {
        if (m_ <= kShortestCutPart) return 0;
        const std::size_t top = m_ - 2; // highest bit allowed
        for (std::size_t w = top / 64 + 1; w-- > 0;) {
            uint64_t bits = state_[w];
            if (w == top / 64 && top % 64 != 63) bits &= (uint64_t{1} << (top % 64 + 1)) - 1;
            if (w == 0) bits &= ~uint64_t{0} << (kShortestCutPart - 1);
            if (bits) return w * 64 + (63 - static_cast<std::size_t>(std::countl_zero(bits))) + 1;
        }
        return 0;
    }

private:
    static bool IsZero(uint64_t w) { return w == 0; }
    const uint64_t* Row(char c) const { return table_.data() + static_cast<unsigned char>(c) * words_; }
    std::size_t m_, words_;
    std::vector<uint64_t> table_, plusOrBlank_, state_;
    uint64_t cutBits_ = 0;
    char first_;
};

// A text cut short ends in "..." or "…" (the SOAP runtime and the log lines
// cut long server texts so): whether the mark stands at `at`.
bool CutMarkAt(std::string_view b, std::size_t at) {
    if (at + 2 >= b.size()) return false;
    return (b[at] == '.' && b[at + 1] == '.' && b[at + 2] == '.') ||
           (b[at] == '\xE2' && b[at + 1] == '\x80' && b[at + 2] == '\xA6');
}

// The password searched for in the readings of one stretch of the text,
// [owned, ownedEnd), read from `origin` on.
class StretchSearch {
public:
    StretchSearch(PasswordMatcher& matcher, MaskBits& bits, std::vector<Reading>& pool)
        : matcher_(matcher), bits_(bits), pool_(pool) {}

    // False when a reading ended too soon after the stretch to tell: read a
    // longer piece of the text after it and search again.
    bool Search(std::string_view text, std::size_t origin, std::size_t end, std::size_t owned, std::size_t ownedEnd) {
        origin_ = origin;
        owned_ = static_cast<uint32_t>(owned - origin);
        ownedEnd_ = static_cast<uint32_t>(ownedEnd - origin);
        atTextEnd_ = end == text.size();
        pool_[0].SetText(text.substr(origin, end - origin));
        return InReadings(0);
    }

private:
    // Where the password stands in the reading at `depth` and in every reading
    // that the levels left give: each layer on its own, in either order, and
    // both in one pass. A page may escape one layer of a password and leave
    // another as typed ("P&ss%20word" echoed as "P&amp;ss%20word").
    bool InReadings(int depth) {
        const Reading& view = pool_[static_cast<std::size_t>(depth)];
        if (!Find(view)) return false;
        if (depth == kLevels) return true;
        Reading& next = pool_[static_cast<std::size_t>(depth) + 1];
        const bool references = DecodeOnce(view, kReferences, next);
        if (references && !InReadings(depth + 1)) return false;
        const bool percent = DecodeOnce(view, kPercent, next);
        if (percent && !InReadings(depth + 1)) return false;
        // With only one layer present, both in one pass is that layer's reading.
        if (references && percent && DecodeOnce(view, kBoth, next) && !InReadings(depth + 1)) return false;
        return true;
    }

    // The password in one reading, as ranges of the text that begin in the
    // stretch; also its beginning, from three bytes on, where a cut mark
    // follows it (the rest of it was cut off).
    bool Find(const Reading& view) {
        const std::size_t n = view.size();
        const std::size_t first = view.FirstFrom(owned_), after = view.FirstFrom(ownedEnd_);
        if (!atTextEnd_ && n - after < matcher_.size() + kUnsettledTail) return false;
        // Units before the stretch are read only to decode it in step; no
        // find that begins there is this stretch's.
        const std::size_t m = matcher_.size();
        const std::size_t last = std::min(n, after + m + 2); // nothing that begins in the stretch goes further
        matcher_.Reset();
        for (std::size_t i = first; i < last; ++i) {
            if (matcher_.Idle()) {
                i = matcher_.NextStart(view.Bytes(), i, last);
                if (i == last) break;
            } else if (matcher_.MayBeCut() && CutMarkAt(view.Bytes(), i)) {
                const std::size_t k = matcher_.LongestCutBeginning();
                if (k && i - k < after) Mark(view.From(i - k), view.To(i - 1));
            }
            if (matcher_.Step(view.Bytes()[i], view.TypedPlus(i)) && i + 1 - m < after)
                Mark(view.From(i + 1 - m), view.To(i));
        }
        return true;
    }

    void Mark(uint32_t from, uint32_t to) { bits_.Set(origin_ + from, origin_ + to); }

    PasswordMatcher& matcher_;
    MaskBits& bits_;
    std::vector<Reading>& pool_;
    std::size_t origin_ = 0;
    uint32_t owned_ = 0, ownedEnd_ = 0;
    bool atTextEnd_ = false;
};

// The bytes of `text` that hold a form of the password.
MaskBits PasswordBytes(std::string_view text, std::string_view password) {
    MaskBits bits(text.size());
    if (password.empty() || text.empty()) return bits;
    PasswordMatcher matcher(password);
    std::vector<Reading> pool(kLevels + 1);
    StretchSearch search(matcher, bits, pool);
    const std::size_t n = text.size();
    for (std::size_t owned = 0; owned < n; owned += kStretch) {
        const std::size_t ownedEnd = std::min(n, owned + kStretch);
        const std::size_t origin = owned > kSettle ? owned - kSettle : 0;
        std::size_t after = 4 * (password.size() + kUnsettledTail) + 1024;
        while (!search.Search(text, origin, std::min(n, ownedEnd + after), owned, ownedEnd)) after *= 2;
    }
    return bits;
}

// `text` with the masked bytes shown as "***", a run of them as one; with
// `decode`, the references outside them decoded once.
std::string Render(std::string_view text, const MaskBits& bits, bool decode) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (bits.Test(i)) {
            out += "***";
            i = bits.Next(i, false, n);
            continue;
        }
        const std::size_t nextMask = bits.Next(i, true, n);
        while (i < nextMask) {
            const std::size_t amp = decode ? Next(text.substr(0, nextMask), i, '&') : nextMask;
            out.append(text, i, amp - i);
            i = amp;
            if (i == nextMask) break;
            auto ref = ReferenceAt(text, i);
            if (ref && i + ref->length <= nextMask && Shown(*ref)) {
                out.append(ref->utf8, ref->bytes);
                i += ref->length;
            } else {
                out += text[i++];
            }
        }
    }
    return out;
}

} // namespace

std::string WithoutPassword(std::string_view text, std::string_view password) {
    return Render(text, PasswordBytes(text, password), true);
}

std::optional<std::string> WithoutPasswordIfFound(std::string_view text, std::string_view password) {
    const MaskBits bits = PasswordBytes(text, password);
    if (!bits.Any()) return std::nullopt;
    return Render(text, bits, true);
}

std::string MaskPassword(std::string_view text, std::string_view password) {
    if (password.empty()) return std::string(text);
    return Render(text, PasswordBytes(text, password), false);
}

namespace {

// The length of a character at `i` of UTF-8 `s` that a shown line must not
// take as it is, or 0: a C0 control or DEL, a C1 control (U+0080..U+009F), a
// bidirectional mark, embedding, override or isolate (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069), or the line or paragraph separator
// (U+2028, U+2029). These would break the line or reorder what follows them,
// so that a line reads as something else. Only whole sequences count.
std::size_t ControlCharAt(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c0 = b(0);
    if (c0 < 0x20 || c0 == 0x7F) return 1;
    if (c0 == 0xC2) return b(1) >= 0x80 && b(1) <= 0x9F ? 2 : 0;
    if (c0 == 0xD8) return b(1) == 0x9C ? 2 : 0;
    if (c0 != 0xE2) return 0;
    const unsigned c1 = b(1), c2 = b(2);
    if (c1 == 0x80)
        return c2 == 0x8E || c2 == 0x8F || (c2 >= 0xA8 && c2 <= 0xAE) ? 3 : 0;
    if (c1 == 0x81) return c2 >= 0xA6 && c2 <= 0xA9 ? 3 : 0;
    return 0;
}

} // namespace

std::string ShownServerText(std::string_view text, std::size_t maxBytes) {
    std::size_t end = std::min(text.size(), maxBytes);
    // Back to the first byte of a character: no half of one is shown.
    if (end < text.size())
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const std::string_view head = text.substr(0, end);
    std::string out;
    out.reserve(head.size());
    for (std::size_t i = 0; i < head.size();) {
        if (const std::size_t n = ControlCharAt(head, i)) {
            out += '?';
            i += n;
        } else {
            out += head[i++];
        }
    }
    if (end < text.size()) out += "… (всего " + std::to_string(text.size()) + " байт)";
    return out;
}

std::string CertificateChangedText(std::string_view server, std::string_view peer, std::string_view presentedKey,
                                   std::string_view pinStorePath) {
    std::string text = "Сертификат " + std::string(server) + " " + std::string(peer) + " изменился: его ключ";
    if (!presentedKey.empty()) text += " (SHA-256 " + std::string(presentedKey) + ")";
    text += " не совпадает с запомненным при первом подключении; соединение отклонено, пароль не отправлен. "
            "Если сертификат сервера заменён намеренно, удалите строку " +
            std::string(peer) + " из файла " + std::string(pinStorePath) + " и подключитесь снова";
    return text;
}

} // namespace kv::soapclient
