#include "ServerTexts.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kv::soapclient {
namespace {

// One byte of a decoded reading of the text and the bytes of the text it
// stands for: [begin, end).
struct Unit {
    char byte;
    std::size_t begin, end;
    bool plus; // a '+' as the text has it: a blank in a form-encoded value
};

struct Reference {
    std::string utf8;
    std::size_t length; // bytes of "&...;"
};

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reference that starts at s[at] ('&'): one of the five XML entities or a
// decimal or hexadecimal character reference of a Unicode scalar value.
std::optional<Reference> ReferenceAt(std::string_view s, std::size_t at) {
    const std::size_t semi = s.find(';', at + 1);
    if (semi == std::string_view::npos || semi - at > 12) return std::nullopt;
    const std::string_view name = s.substr(at + 1, semi - at - 1);
    static const std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, c] : kNamed)
        if (name == n) return Reference{std::string(1, c), semi - at + 1};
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
    Reference r{std::string(), semi - at + 1};
    AppendUtf8(r.utf8, cp);
    return r;
}

// What one level of decoding decodes: character references, percent
// escapes, or both in one pass.
enum Layers : unsigned { kReferences = 1, kPercent = 2, kBoth = kReferences | kPercent };

// One more level of decoding of the given layers. False when there was
// nothing of them left to decode.
bool DecodeOnce(const std::vector<Unit>& in, unsigned layers, std::vector<Unit>& out) {
    std::string bytes;
    bytes.reserve(in.size());
    for (const Unit& u : in) bytes += u.byte;
    out.clear();
    bool changed = false;
    for (std::size_t i = 0; i < in.size();) {
        if ((layers & kReferences) && bytes[i] == '&') {
            if (auto r = ReferenceAt(bytes, i)) {
                for (char c : r->utf8) out.push_back(Unit{c, in[i].begin, in[i + r->length - 1].end, false});
                i += r->length;
                changed = true;
                continue;
            }
        }
        if ((layers & kPercent) && bytes[i] == '%' && i + 2 < in.size() && HexDigit(bytes[i + 1]) >= 0 &&
            HexDigit(bytes[i + 2]) >= 0) {
            const char c = static_cast<char>(HexDigit(bytes[i + 1]) * 16 + HexDigit(bytes[i + 2]));
            out.push_back(Unit{c, in[i].begin, in[i + 2].end, false});
            i += 3;
            changed = true;
            continue;
        }
        out.push_back(in[i]);
        ++i;
    }
    return changed;
}

bool Same(const Unit& u, char c) { return u.byte == c || (c == ' ' && u.plus); }

// A text cut short ends in "..." or "…" (the SOAP runtime and the log lines
// cut long server texts so): where the mark stands at `at`.
bool CutMarkAt(const std::vector<Unit>& view, std::size_t at) {
    auto is = [&](std::size_t i, char c) { return i < view.size() && view[i].byte == c; };
    return (is(at, '.') && is(at + 1, '.') && is(at + 2, '.')) ||
           (is(at, '\xE2') && is(at + 1, '\x80') && is(at + 2, '\xA6'));
}

// Where the password stands in one reading of the text, as ranges of the
// text; also its beginning, from three characters on, where a cut mark
// follows it (the rest of it was cut off).
void FindIn(const std::vector<Unit>& view, std::string_view password,
            std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    const std::size_t m = password.size();
    for (std::size_t i = 0; i + m <= view.size(); ++i) {
        std::size_t k = 0;
        while (k < m && Same(view[i + k], password[k])) ++k;
        if (k == m) ranges.emplace_back(view[i].begin, view[i + m - 1].end);
    }
    constexpr std::size_t kShortest = 3;
    for (std::size_t at = kShortest; at < view.size(); ++at) {
        if (!CutMarkAt(view, at)) continue;
        for (std::size_t k = std::min(m - 1, at); k >= kShortest && k < m; --k) {
            std::size_t j = 0;
            while (j < k && Same(view[at - k + j], password[j])) ++j;
            if (j == k) {
                ranges.emplace_back(view[at - k].begin, view[at - 1].end);
                break;
            }
        }
    }
}

// A reference the text shows decoded: nothing that would be a control character.
bool Shown(const Reference& r) {
    const unsigned char c = static_cast<unsigned char>(r.utf8[0]);
    return r.utf8.size() > 1 || (c >= 0x20 && c != 0x7F);
}

// Where the password stands in `view` and in every reading of it that up to
// `levels` more levels of decoding give: each layer on its own, in either
// order, and both in one pass. A page may escape one layer of a password and
// leave another as typed ("P&ss%20word" echoed as "P&amp;ss%20word").
void FindInReadings(const std::vector<Unit>& view, std::string_view password, int levels,
                    std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    FindIn(view, password, ranges);
    if (levels == 0) return;
    std::vector<Unit> next;
    const bool references = DecodeOnce(view, kReferences, next);
    if (references) FindInReadings(next, password, levels - 1, ranges);
    const bool percent = DecodeOnce(view, kPercent, next);
    if (percent) FindInReadings(next, password, levels - 1, ranges);
    // With only one layer present, both in one pass is that layer's reading.
    if (references && percent && DecodeOnce(view, kBoth, next)) FindInReadings(next, password, levels - 1, ranges);
}

// The ranges of `text` that hold a form of the password, sorted.
std::vector<std::pair<std::size_t, std::size_t>> PasswordRanges(std::string_view text, std::string_view password) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    if (password.empty()) return ranges;
    std::vector<Unit> view;
    view.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) view.push_back(Unit{text[i], i, i + 1, text[i] == '+'});
    // Escaped twice is the most that a server's page makes of a text; one
    // level more costs little.
    FindInReadings(view, password, 3, ranges);
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// `text` with the ranges masked as "***"; with `decode`, the references
// outside them decoded once.
std::string Render(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                   bool decode) {
    std::string out;
    out.reserve(text.size());
    std::size_t r = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (r < ranges.size() && ranges[r].first <= i) {
            // Overlapping and adjoining finds are masked as one.
            std::size_t end = ranges[r].second;
            while (++r < ranges.size() && ranges[r].first <= end) end = std::max(end, ranges[r].second);
            if (end > i) {
                out += "***";
                i = end;
            }
            continue;
        }
        const std::size_t nextMask = r < ranges.size() ? ranges[r].first : text.size();
        if (decode && text[i] == '&') {
            auto ref = ReferenceAt(text, i);
            if (ref && i + ref->length <= nextMask && Shown(*ref)) {
                out += ref->utf8;
                i += ref->length;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

} // namespace

std::string WithoutPassword(std::string_view text, std::string_view password) {
    return Render(text, PasswordRanges(text, password), true);
}

std::string MaskPassword(std::string_view text, std::string_view password) {
    if (password.empty()) return std::string(text);
    return Render(text, PasswordRanges(text, password), false);
}

std::string ShownServerText(std::string_view text, std::size_t maxBytes) {
    std::size_t end = std::min(text.size(), maxBytes);
    // Back to the first byte of a character: no half of one is shown.
    if (end < text.size())
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string out(text.substr(0, end));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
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
