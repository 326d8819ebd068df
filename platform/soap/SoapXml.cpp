/*
 * Builds XML text whose namespace prefixes are chosen on demand, resolves prefixes while reading a
 * pugixml tree, and converts the scalar types SOAP carries (dateTime, boolean, integers, double,
 * base64) to and from text. XmlWriter keeps a stack of open elements and a stack of prefix
 * bindings: each Start pushes a frame that remembers how many bindings existed, PrefixFor adds a
 * binding when a namespace has none in scope, and End cuts the bindings back to that mark. With
 * DeclareAtRoot on, new declarations are spliced into the root's already closed start tag instead.
 * NsScope extends its binding list per element in Push and numbers each distinct set of bindings.
 * The formatters throw SoapError for values no text can carry; the parsers return an empty
 * optional for text they refuse.
 */
#include "SoapXml.h"

#include "SoapErrors.h"

#include <openssl/evp.h>

#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

namespace kv::soap {

// ---------------------------------------------------------------- writer

XmlWriter::XmlWriter() {
    out_.reserve(2048);
    // PrefixFor takes the last preferred entry that matches a namespace, so a later PreferPrefix
    // call for one of these namespaces overrides the default set here.
    PreferPrefix(kSoapEnvelopeNs, "SOAP-ENV");
    PreferPrefix(kXsiNs, "xsi");
    PreferPrefix(kXsdNs, "xsd");
}

void XmlWriter::PreferPrefix(std::string_view ns, std::string_view prefix) {
    preferred_.emplace_back(std::string(ns), std::string(prefix));
}

void XmlWriter::Declaration() { out_ += "<?xml version=\"1.0\" encoding=\"utf-8\"?>"; }

// Inside attributes, tab and newline become character references so that attribute-value
// normalization on reading does not turn them into spaces. A carriage return is always escaped,
// because end-of-line handling would otherwise drop it or turn it into a line feed. Any other byte
// below 0x20 throws Usage, since XML 1.0 cannot carry it. Bytes of 0x80 and above pass through
// unchanged.
void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"':
            if (attribute) out += "&quot;";
            else out += ch;
            break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\r': out += "&#13;"; break;
        default:
            if (c < 0x20)
                throw SoapError(SoapErrorKind::Usage, "a text holds a control character that XML cannot carry");
            out += ch;
        }
    }
}

// When the root's start tag closes, this records the offset of its '>' and the number of bindings
// in scope at that point. PrefixFor later inserts hoisted declarations before that '>' and places
// their bindings just after the root's own bindings.
void XmlWriter::CloseStartTag() {
    if (!frames_.empty() && frames_.back().open) {
        if (frames_.size() == 1) {
            rootDeclAt_ = out_.size();
            rootBindings_ = bindings_.size();
        }
        out_ += '>';
        frames_.back().open = false;
    }
}

void XmlWriter::DeclareAtRoot(bool on) { atRoot_ = on; }

// Bindings are searched innermost first. A binding counts only if no binding made later reuses its
// prefix, because that later one shadows it. Example: with bindings [(NS1,a),(NS1,b)], a lookup
// for a finds index 0, sees NS1 rebound at index 1, and goes on to make a new prefix. The `taken`
// check counts shadowed bindings too, so no prefix is bound twice while both bindings are on the
// stack.
std::string XmlWriter::PrefixFor(std::string_view ns, bool) {
    if (ns == kXmlNs) return "xml";
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
        if (it->second != ns) continue;
        bool shadowed = false;
        for (auto jt = bindings_.rbegin(); jt != it; ++jt)
            if (jt->first == it->first) shadowed = true;
        if (!shadowed) return it->first;
    }
    std::string prefix;
    for (const auto& [n, p] : preferred_)
        if (n == ns) prefix = p;
    auto taken = [&](const std::string& p) {
        for (const auto& b : bindings_)
            if (b.first == p) return true;
        return false;
    };
    // If the preferred prefix is missing or already bound, generated names NS<n> are tried until a
    // free one appears. The counter keeps rising across the whole document.
    if (prefix.empty() || taken(prefix)) {
        do prefix = "NS" + std::to_string(nextPrefix_++);
        while (taken(prefix));
    }
    std::string decl = " xmlns:" + prefix + "=\"";
    AppendEscaped(decl, ns, true);
    decl += '"';
    // A declaration is hoisted only when DeclareAtRoot is on, the new element lies below the root,
    // and the root's start tag is closed. The insert shifts everything written after rootDeclAt_,
    // so rootDeclAt_ advances for the next hoisted declaration, and hoisted_ records the shift for
    // Start. The binding goes right after the root's bindings, so it lives until the root's End.
    // Every deeper frame's mark grows by one because the vector moved under it.
    if (atRoot_ && frames_.size() > 1 && !frames_.front().open) {
        // Declared once on the document element, in scope for the rest of the document.
        out_.insert(rootDeclAt_, decl);
        rootDeclAt_ += decl.size();
        hoisted_ += decl.size();
        bindings_.insert(bindings_.begin() + static_cast<std::ptrdiff_t>(rootBindings_), {prefix, std::string(ns)});
        ++rootBindings_;
        for (std::size_t i = 1; i < frames_.size(); ++i) ++frames_[i].bindingMark;
        return prefix;
    }
    // The new binding belongs to the element whose start tag is open.
    bindings_.emplace_back(prefix, std::string(ns));
    out_ += decl;
    return prefix;
}

// The parent's start tag is closed first, then the new frame stores the current binding count.
// Only after PrefixFor runs is the prefix known, so the qualified name is inserted afterwards at
// nameAt. An appended declaration therefore ends up after the name, as in <NS0:op
// xmlns:NS0="...">. If a declaration of, say, 30 bytes was hoisted into the root instead, every
// later position moved, so nameAt moves by 30 as well.
void XmlWriter::Start(std::string_view ns, std::string_view local) {
    CloseStartTag();
    if (!frames_.empty()) frames_.back().content = true;
    frames_.push_back(Frame{std::string(), bindings_.size(), true, false});
    out_ += '<';
    std::size_t nameAt = out_.size();
    std::string prefix;
    if (!ns.empty()) {
        std::size_t hoisted = hoisted_;
        prefix = PrefixFor(ns, false); // may append a declaration at nameAt, or insert one on the root
        nameAt += hoisted_ - hoisted;
    }
    std::string qname = prefix.empty() ? std::string(local) : prefix + ":" + std::string(local);
    out_.insert(nameAt, qname);
    frames_.back().qname = std::move(qname);
}

// Allowed only while the start tag is still open. An attribute with no namespace gets no prefix,
// because unprefixed attributes belong to no namespace. Any declaration PrefixFor appends lands in
// the same tag, before this attribute.
void XmlWriter::Attribute(std::string_view ns, std::string_view local, std::string_view value) {
    if (frames_.empty() || !frames_.back().open)
        throw SoapError(SoapErrorKind::Usage, "XML attribute written outside a start tag");
    std::string name;
    if (!ns.empty()) name = PrefixFor(ns, true) + ":";
    name += local;
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    AppendEscaped(out_, value, true);
    out_ += '"';
}

// Binds the namespace on the open element ahead of use, so that descendants find the prefix in
// scope and declare nothing themselves.
void XmlWriter::Declare(std::string_view ns) {
    if (frames_.empty() || !frames_.back().open)
        throw SoapError(SoapErrorKind::Usage, "XML namespace declared outside a start tag");
    PrefixFor(ns, true);
}

void XmlWriter::Text(std::string_view text) {
    CloseStartTag();
    if (!frames_.empty()) frames_.back().content = true;
    AppendEscaped(out_, text, false);
}

// The text is appended without escaping, and any prefixes it declares or uses are not tracked in
// bindings_.
void XmlWriter::Raw(std::string_view xml) {
    CloseStartTag();
    if (!frames_.empty()) frames_.back().content = true;
    out_ += xml;
}

// An element that received no content is closed as "/>". Cutting bindings back to the frame's mark
// drops every declaration made in this element; when the root ends, that includes the hoisted
// ones.
void XmlWriter::End() {
    if (frames_.empty()) throw SoapError(SoapErrorKind::Usage, "XML end tag without start");
    Frame& f = frames_.back();
    if (f.open) {
        out_ += "/>";
    } else {
        out_ += "</";
        out_ += f.qname;
        out_ += '>';
    }
    bindings_.resize(f.bindingMark);
    frames_.pop_back();
}

// Moves the buffer out, so call it only after the last End.
std::string XmlWriter::Take() { return std::move(out_); }

// ---------------------------------------------------------------- reader

std::string_view LocalName(std::string_view qname) {
    // The prefix is dropped without being resolved; NsScope gives names with their namespace.
    auto colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Collects the element's "xmlns" and "xmlns:p" attributes. The name checks stop at the first byte
// that differs, so a shorter name's terminating NUL ends them. When the element declares anything,
// the previous mark and scope number are saved in saved_, and scope_ gets a number for the new set
// of bindings. Equal numbers mean equal bindings.
std::size_t NsScope::Push(pugi::xml_attribute first) {
    std::size_t mark = bindings_.size();
    for (pugi::xml_attribute a = first; a; a = a.next_attribute()) {
        const char* n = a.name();
        if (n[0] != 'x' || n[1] != 'm' || n[2] != 'l' || n[3] != 'n' || n[4] != 's') continue;
        if (n[5] == 0) bindings_.emplace_back(std::string_view(), a.value());
        else if (n[5] == ':') bindings_.emplace_back(std::string_view(n + 6), a.value());
    }
    if (bindings_.size() != mark) {
        saved_.emplace_back(mark, scope_);
        // Siblings often repeat the same declarations: over the same bindings,
        // the same declarations make the same scope again.
        const std::size_t added = bindings_.size() - mark;
        // The last newly made scope is reused when the parent scope is the same and the added
        // pairs compare equal. Example: the first of two siblings that both carry xmlns:a="u" gets
        // a fresh number, say 5. The second one finds the same base and the same pair, so it gets
        // 5 again.
        bool same = scope_ == repeatBase_ && added == repeatAdded_.size();
        for (std::size_t i = 0; same && i < added; ++i) same = bindings_[mark + i] == repeatAdded_[i];
        if (same) {
            scope_ = repeatScope_;
        } else {
            repeatBase_ = scope_;
            repeatAdded_.assign(bindings_.begin() + static_cast<std::ptrdiff_t>(mark), bindings_.end());
            scope_ = repeatScope_ = ++lastScope_;
        }
    }
    return mark;
}

namespace {
// Prefixes are short: compare them without a library call.
inline bool SamePrefix(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}
} // namespace

// Lookup runs innermost first, so a declared binding wins even for "xml". An undeclared empty
// prefix means no namespace, and xmlns="" binds the empty prefix to an empty namespace with the
// same effect. An unknown prefix gives nullopt.
std::optional<std::string_view> NsScope::Resolve(std::string_view prefix) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
        if (SamePrefix(it->first, prefix)) return it->second;
    if (SamePrefix(prefix, "xml")) return kXmlNs;
    if (prefix.empty()) return std::string_view(); // no default namespace declared
    return std::nullopt;
}

// An unprefixed element name takes the default namespace in scope.
std::optional<QName> NsScope::ElementName(std::string_view name) const {
    auto colon = name.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
    auto ns = Resolve(prefix);
    if (!ns) return std::nullopt;
    return QName{*ns, colon == std::string_view::npos ? name : name.substr(colon + 1)};
}

// An unprefixed attribute is in no namespace, whatever default namespace is in scope.
std::optional<QName> NsScope::AttributeName(const pugi::xml_attribute& attr) const {
    std::string_view name = attr.name();
    auto colon = name.find(':');
    if (colon == std::string_view::npos) return QName{std::string_view(), name};
    auto ns = Resolve(name.substr(0, colon));
    if (!ns) return std::nullopt;
    return QName{*ns, name.substr(colon + 1)};
}

// Resolves a QName that appears as text, the way an element name is resolved. The text is not
// trimmed.
std::optional<QName> NsScope::ResolveQNameText(std::string_view text) const {
    auto colon = text.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
    auto ns = Resolve(prefix);
    if (!ns) return std::nullopt;
    return QName{*ns, colon == std::string_view::npos ? text : text.substr(colon + 1)};
}

// Adds up the element's own value and its PCDATA and CDATA children, skipping other nodes and not
// descending into child elements. With at most one piece, the result points into the tree. With
// more, it points into `scratch` and stays valid only while scratch is untouched.
std::string_view ElementText(const pugi::xml_node& element, std::string& scratch) {
    std::string_view first = element.value();
    int pieces = first.empty() ? 0 : 1;
    std::string_view only = first;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
        if (pieces == 0) only = c.value();
        ++pieces;
    }
    if (pieces <= 1) return only;
    scratch.assign(first);
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) scratch += c.value();
    return scratch;
}

// ---------------------------------------------------------------- scalars

namespace {

// Trims only the four XML white-space characters.
std::string_view TrimWs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: from days since 1970-01-01 to year, month and day.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}

// Rounds toward negative infinity, where C++ division truncates toward zero: FloorDiv(-1,
// 86400000) is -1, not 0, so times before 1970 fall on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Exactly n ASCII digits starting at pos. Returns false when the text is too short or a byte is
// not a digit, and leaves out unchanged.
inline __attribute__((always_inline)) bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// dateTime in the layout servers send: "2026-12-15T10:02:27", a fraction of
// any length or none, and "Z", an offset such as "+03:00" or no zone, with
// nothing around it. False for anything else, and for values it does not
// check itself (24:00:00, anything out of range): the general reading below
// takes those, and takes or refuses them as it always did.
bool ParseDateTimeLayout(std::string_view s, DateTimeValue& v) {
    // Fewer than 19 characters cannot hold "YYYY-MM-DDTHH:MM:SS".
    const std::size_t n = s.size();
    if (n < 19) return false;
    const char* p = s.data();
    // Eight characters at a time, little end first: each digit becomes its
    // value and each separator zero; the checks then look at all of them at once.
    auto eight = [p](std::size_t at) {
        // Byte k of the result is character at+k on every host. The callers keep at+8 within the
        // text.
        uint64_t x;
        std::memcpy(&x, p + at, 8);
        if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
        return x;
    };
    auto pattern = [](const char (&text)[9]) {
        uint64_t x = 0;
        for (int k = 7; k >= 0; --k) x = x << 8 | static_cast<unsigned char>(text[k] == '9' ? '0' : text[k]);
        return x;
    };
    auto digitBytes = [](const char (&text)[9]) {
        uint64_t x = 0;
        for (int k = 7; k >= 0; --k) x = x << 8 | (text[k] == '9' ? 0xffu : 0u);
        return x;
    };
    // Digits only where `text` has '9', its separators elsewhere.
    auto fits = [](uint64_t x, uint64_t digits) {
        const uint64_t high = 0x8080808080808080u;
        // A value above 9 sets a high bit once 0x76 is added (a byte of 0x80
        // or more has one already); a separator must have become zero.
        return (((x + (digits & 0x7676767676767676u)) | x) & digits & high) == 0 && (x & ~digits) == 0;
    };
    static constexpr char kDate[9] = "9999-99-", kDay[9] = "99T99:99", kTime[9] = "99:99:99";
    constexpr uint64_t dateText = pattern(kDate), dayText = pattern(kDay), timeText = pattern(kTime);
    constexpr uint64_t dateDigits = digitBytes(kDate), dayDigits = digitBytes(kDay), timeDigits = digitBytes(kTime);
    // Example "2026-12-15T10:02:27": a comes from "2026-12-" against "9999-99-" and holds bytes
    // 2,0,2,6,0,1,2,0. b covers characters 8 to 15 and c covers 11 to 18. The two overlap, and
    // both must fit.
    const uint64_t a = eight(0) ^ dateText, b = eight(8) ^ dayText, c = eight(11) ^ timeText;
    if (!fits(a, dateDigits) || !fits(b, dayDigits) || !fits(c, timeDigits)) return false;
    // Each byte k becomes 10 * digit k + digit k + 1.
    const uint64_t pa = a * 10 + (a >> 8), pb = b * 10 + (b >> 8), pc = c * 10 + (c >> 8);
    const unsigned y = static_cast<unsigned>(pa & 0xff) * 100 + static_cast<unsigned>(pa >> 16 & 0xff),
                   mo = static_cast<unsigned>(pa >> 40 & 0xff), d = static_cast<unsigned>(pb & 0xff),
                   h = static_cast<unsigned>(pc & 0xff), mi = static_cast<unsigned>(pc >> 24 & 0xff),
                   se = static_cast<unsigned>(pc >> 48 & 0xff);
    static const unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month test comes first, so kDays is never indexed with a month outside 1 to 12. The
    // unsigned subtraction turns a month or day of 0 into a huge value that fails the test. Of the
    // failing dates, only 29 February of a leap year is let through.
    if (mo - 1 > 11 || d - 1 >= kDays[mo - 1]) {
        const bool leapDay = mo == 2 && d == 29 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0);
        if (!leapDay) return false;
    }
    if (y == 0 || h > 23 || mi > 59 || se > 59) return false;
    // The zone from the end: "Z", "+03:00" (eight characters read, the last
    // six checked) or none; the fraction lies between.
    std::size_t end = n;
    v.hasZone = false;
    v.offsetMinutes = 0;
    if (p[n - 1] == 'Z') {
        end = n - 1;
        v.hasZone = true;
    } else if (n >= 25 && p[n - 3] == ':' && (p[n - 6] == '+' || p[n - 6] == '-')) {
        // Byte 2 of the eight is the sign, already checked. Bytes 3, 4, 6 and 7 must be digits and
        // byte 5 a colon. Bytes 0 to 2 are left unchecked here, and zd masks them away before the
        // multiply, so they cannot carry into the digits.
        static constexpr char kZone[9] = "...99:99";
        constexpr uint64_t zoneDigits = digitBytes(kZone), zoneColon = uint64_t(0xff) << 40;
        constexpr uint64_t zoneText = pattern(kZone);
        const uint64_t z = eight(n - 8) ^ zoneText;
        if ((((z + (zoneDigits & 0x7676767676767676u)) | z) & zoneDigits & 0x8080808080808080u) != 0 ||
            (z & zoneColon) != 0)
            return false;
        const uint64_t zd = z & zoneDigits, pz = zd * 10 + (zd >> 8);
        const unsigned oh = static_cast<unsigned>(pz >> 24 & 0xff), om = static_cast<unsigned>(pz >> 48 & 0xff);
        if (om > 59 || oh * 60 + om > 14 * 60) return false; // offsets run from -14:00 to +14:00
        end = n - 6;
        v.hasZone = true;
        v.offsetMinutes = static_cast<int16_t>((p[n - 6] == '-' ? -1 : 1) * static_cast<int>(oh * 60 + om));
    }
    unsigned ms = 0;
    // Whatever lies between the seconds and the zone must be '.' followed by at least one digit.
    if (end > 19) {
        // A fraction: milliseconds from its first three digits, the rest read past.
        if (p[19] != '.' || end == 20) return false;
        if (end <= 28) { // the eight characters up to `end`, of which the fraction's digits are checked
            // Only the last end-20 bytes of the eight are checked. Example: for ".123", end is 23
            // and the mask keeps bytes 5 to 7, which are characters 20 to 22.
            const uint64_t digits = ~uint64_t(0) << (8 * (28 - end));
            const uint64_t f = eight(end - 8) ^ 0x3030303030303030u;
            if ((((f + (digits & 0x7676767676767676u)) | f) & digits & 0x8080808080808080u) != 0) return false;
        } else {
            for (std::size_t i = 20; i < end; ++i)
                if (static_cast<unsigned char>(p[i]) - unsigned('0') > 9) return false;
        }
        // Digits after the third are dropped, not rounded: ".1" gives 100 ms, ".123456" gives 123
        // ms.
        ms = (static_cast<unsigned>(p[20]) - '0') * 100;
        if (end > 21) ms += (static_cast<unsigned>(p[21]) - '0') * 10;
        if (end > 22) ms += static_cast<unsigned>(p[22]) - '0';
    }
    // wallMs is the time as written on the wall clock. The offset is kept apart and is not
    // subtracted.
    v.wallMs = (DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se) * int64_t(1000) + ms;
    return true;
}

void Pad(std::string& out, int v, int width) {
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    out += s;
}

constexpr int kMaxOffsetMinutes = 14 * 60;

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1 to 12; MakeDateTimeValue checks the month before calling.
int DaysInMonth(int64_t y, int m) {
    static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDaysIn[m - 1];
}

[[noreturn]] void OutOfRange(const std::string& what) {
    throw SoapError(SoapErrorKind::Conversion, "no dateTime can carry " + what);
}

} // namespace

void CheckDateTime(const DateTimeValue& v) {
    // The bounds are wall times, so a value with an offset is checked against the written time,
    // not the UTC time.
    static const int64_t kFirstMs = DaysFromCivil(1, 1, 1) * 86400000;     // 0001-01-01T00:00:00.000
    static const int64_t kEndMs = DaysFromCivil(10000, 1, 1) * 86400000;   // after 9999-12-31T23:59:59.999
    if (v.wallMs < kFirstMs || v.wallMs >= kEndMs) {
        int64_t y;
        unsigned m, d;
        // The year named in the message comes from the floored day count. Example: one millisecond
        // before 0001-01-01 names the year 0.
        CivilFromDays(FloorDiv(v.wallMs, 86400000), y, m, d);
        OutOfRange("the year " + std::to_string(y) + " (years run from 0001 to 9999)");
    }
    if (v.hasZone && (v.offsetMinutes < -kMaxOffsetMinutes || v.offsetMinutes > kMaxOffsetMinutes))
        OutOfRange("an offset of " + std::to_string(v.offsetMinutes) + " minutes (offsets run up to ±14:00)");
}

// Fields are checked in order and the first one out of range throws. The day is checked after the
// month, so DaysInMonth gets a valid month. Example: 2023-02-29 throws "no dateTime can carry the
// day 29 of 2023-02 (2023-02 has 28 days)".
DateTimeValue MakeDateTimeValue(int year, int month, int day, int hour, int minute, int second, int millisecond,
                                std::optional<int> offsetMinutes) {
    auto field = [](const char* name, int value, int lo, int hi) {
        if (value < lo || value > hi)
            OutOfRange("the " + std::string(name) + " " + std::to_string(value) + " (" + name + "s run from " +
                       std::to_string(lo) + " to " + std::to_string(hi) + ")");
    };
    field("year", year, 1, 9999);
    field("month", month, 1, 12);
    if (day < 1 || day > DaysInMonth(year, month)) {
        std::string ym = std::to_string(year) + "-" + (month < 10 ? "0" : "") + std::to_string(month);
        OutOfRange("the day " + std::to_string(day) + " of " + ym + " (" + ym + " has " +
                   std::to_string(DaysInMonth(year, month)) + " days)");
    }
    field("hour", hour, 0, 23);
    field("minute", minute, 0, 59);
    field("second", second, 0, 59);
    field("millisecond", millisecond, 0, 999);
    if (offsetMinutes && (*offsetMinutes < -kMaxOffsetMinutes || *offsetMinutes > kMaxOffsetMinutes))
        OutOfRange("an offset of " + std::to_string(*offsetMinutes) + " minutes (offsets run up to ±14:00)");
    DateTimeValue v;
    v.wallMs = (DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                int64_t(hour) * 3600 + minute * 60 + second) * int64_t(1000) + millisecond;
    v.hasZone = offsetMinutes.has_value();
    v.offsetMinutes = static_cast<int16_t>(offsetMinutes.value_or(0));
    return v;
}

// Always writes three fraction digits. A zone of offset zero becomes 'Z', and a value without a
// zone gets no suffix. Example: 10:02:27.5 at +03:00 on 2026-12-15 prints
// "2026-12-15T10:02:27.500+03:00".
std::string FormatDateTime(const DateTimeValue& v) {
    CheckDateTime(v); // a text the reader (and the server) would refuse is never written
    // Floor division keeps msOfDay within 0 to 86399999, even for negative wallMs.
    int64_t days = FloorDiv(v.wallMs, 86400000);
    int64_t msOfDay = v.wallMs - days * 86400000;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    std::string out;
    out.reserve(32);
    Pad(out, static_cast<int>(y), 4);
    out += '-';
    Pad(out, static_cast<int>(m), 2);
    out += '-';
    Pad(out, static_cast<int>(d), 2);
    out += 'T';
    Pad(out, static_cast<int>(msOfDay / 3600000), 2);
    out += ':';
    Pad(out, static_cast<int>(msOfDay / 60000 % 60), 2);
    out += ':';
    Pad(out, static_cast<int>(msOfDay / 1000 % 60), 2);
    out += '.';
    Pad(out, static_cast<int>(msOfDay % 1000), 3);
    if (v.hasZone) {
        if (v.offsetMinutes == 0) {
            out += 'Z';
        } else {
            int off = v.offsetMinutes;
            out += off < 0 ? '-' : '+';
            if (off < 0) off = -off;
            Pad(out, off / 60, 2);
            out += ':';
            Pad(out, off % 60, 2);
        }
    }
    return out;
}

// Tries the exact server layout first. The general reading below also takes surrounding white
// space, 24:00:00 and fractions of any length. Anything after the zone is refused.
std::optional<DateTimeValue> ParseDateTime(std::string_view text) {
    if (DateTimeValue v; ParseDateTimeLayout(text, v)) return v;
    std::string_view s = text;
    // Trimming is attempted only when an end byte is a space or a control character.
    if (!s.empty() && (s.front() <= ' ' || s.back() <= ' ')) s = TrimWs(text);
    int y, mo, d, h, mi, se;
    if (s.size() < 19 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
        !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
        s[16] != ':' || !Digits(s, 17, 2, se))
        return std::nullopt;
    // February allows 29 here; the leap test on the next lines refuses 29 February of other years.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Years run from 0001, as in what the writer prints.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap))
        return std::nullopt;
    // 24:00:00 is the end of the day; the day after 9999-12-31 has a year
    // of five digits, which no dateTime of four can hold.
    bool endOfDay = h == 24 && mi == 0 && se == 0;
    if ((h > 23 && !endOfDay) || mi > 59 || se > 59) return std::nullopt;
    if (endOfDay && y == 9999 && mo == 12 && d == 31) return std::nullopt;
    std::size_t pos = 19;
    // scale falls 100, 10, 1, 0, so digits after the third add nothing and the fraction is
    // truncated.
    int ms = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int scale = 100;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            ms += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    DateTimeValue v;
    if (pos < s.size()) {
        if (s[pos] == 'Z' && pos + 1 == s.size()) {
            v.hasZone = true;
        } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
            int oh, om;
            // Offsets run from -14:00 to +14:00.
            if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || om > 59 || oh * 60 + om > 14 * 60)
                return std::nullopt;
            v.hasZone = true;
            v.offsetMinutes = static_cast<int16_t>((s[pos] == '-' ? -1 : 1) * (oh * 60 + om));
        } else {
            return std::nullopt;
        }
    }
    if (endOfDay && ms != 0) return std::nullopt;
    // With hour 24, the hours term adds 86400 seconds, so 24:00:00 of a day becomes midnight of
    // the next day.
    v.wallMs = (DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se) * int64_t(1000) + ms;
    return v;
}

// Uses the process's local zone for that instant. Example: utcMs 0 in a zone at +02:00 gives
// wallMs 7200000 and an offset of 120.
DateTimeValue LocalDateTime(int64_t utcMs) {
    int64_t secs = FloorDiv(utcMs, 1000);
    time_t t = static_cast<time_t>(secs);
    struct tm lt {};
    localtime_r(&t, &lt);
    DateTimeValue v;
    v.hasZone = true;
    v.offsetMinutes = static_cast<int16_t>(lt.tm_gmtoff / 60);
    v.wallMs = utcMs + int64_t(lt.tm_gmtoff) * 1000;
    return v;
}

// Accepts only the four lowercase forms of xsd:boolean, after trimming.
std::optional<bool> ParseBoolean(std::string_view text) {
    std::string_view s = TrimWs(text);
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    return std::nullopt;
}

// from_chars does not take a leading '+', so it is removed first. Overflow, trailing bytes or a
// value outside [min, max] give nullopt.
std::optional<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max) {
    std::string_view s = TrimWs(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < min || v > max) return std::nullopt;
    return v;
}

// from_chars for an unsigned type refuses a '-' sign.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
    std::string_view s = TrimWs(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

// Only the XSD spellings of infinity and NaN are taken. from_chars would also accept "inf", "nan"
// and "infinity" in any letter case, so any other text holding i, I, n or N is refused before it
// gets there.
std::optional<double> ParseDouble(std::string_view text) {
    std::string_view s = TrimWs(text);
    if (s == "INF" || s == "+INF") return HUGE_VAL;
    if (s == "-INF") return -HUGE_VAL;
    if (s == "NaN") return std::nan("");
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s == "inf" || s == "nan" || s.find_first_of("iInN") != std::string_view::npos)
        return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// to_chars without a format gives the shortest text that reads back to the same double, which fits
// easily in 64 bytes.
std::string FormatDouble(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, p);
}

// EVP_EncodeBlock takes and returns int, so the input is limited to the size whose encoding still
// fits an int.
std::string Base64Encode(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX) / 4 * 3)
        throw SoapError(SoapErrorKind::Usage, "a byte array too large to be sent");
    // Four characters for each group of three bytes, rounded up, plus the NUL the encoder writes:
    // 5 bytes need 8 characters plus 1.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0'); // room for the terminating NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// base64Binary as it arrives: white space may stand anywhere, '=' only at the
// end and only as much as completes the last group (a text without padding is
// taken too). OpenSSL's block decoder alone would let some bad texts through
// (it drops trailing '-' and reads past a '=' inside the text), so the text is
// checked and compacted here and OpenSSL only does the decoding.
std::optional<std::string> Base64Decode(std::string_view text) {
    auto isDigit64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    std::string compact;
    compact.reserve(text.size() + 3);
    std::size_t pad = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        // A character after any '=' refuses the text, so padding can only stand at the end.
        if (pad || !isDigit64(c)) return std::nullopt;
        compact += c;
    }
    // Example: 6 characters have a tail of 2, so 2 '=' are missing. The decoder turns the 8
    // characters into 6 bytes, and removing the 2 padding bytes leaves 4.
    const std::size_t tail = compact.size() % 4;
    if (tail == 1) return std::nullopt; // six bits make no byte
    const std::size_t missing = tail == 0 ? 0 : 4 - tail;
    // Padding, when present, must be exactly what completes the last group: "AAAA=" has none
    // missing and one given, and is refused.
    if (pad != 0 && pad != missing) return std::nullopt;
    // EVP_DecodeBlock takes an int length.
    if (compact.size() + missing > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    compact.append(missing, '=');
    std::string out(compact.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - missing); // the decoder counts the padding as zero bytes
    return out;
}

} // namespace kv::soap
