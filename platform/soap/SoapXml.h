#pragma once
// XML reading and writing for the SOAP runtime: a small streaming writer that
// declares namespace prefixes where they are first needed, a namespace resolver
// over pugixml (names compared by namespace URI and local name, never by
// prefix), and the locale-independent texts of the XML Schema scalar types.
#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::soap {

inline constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

// Streaming XML writer. Start() leaves the start tag open so that attributes can
// follow; Text(), a child Start() or End() closes it. A namespace gets a prefix
// on the element where it is first used and keeps it for that element's subtree.
class XmlWriter {
public:
    XmlWriter();
    // Preferred prefix for a namespace (used when it is declared).
    void PreferPrefix(std::string_view ns, std::string_view prefix);
    void Declaration();
    void Start(std::string_view ns, std::string_view local);
    void Attribute(std::string_view ns, std::string_view local, std::string_view value);
    // Declares a namespace on the open start tag (so that descendants share it).
    void Declare(std::string_view ns);
    void Text(std::string_view text);
    void Raw(std::string_view xml); // already well-formed XML content
    // From the document element's first child on, a namespace not yet in scope
    // is declared on the document element, so that a message declares each
    // namespace once.
    void DeclareAtRoot(bool on);
    void End();
    std::string Take();

private:
    std::string PrefixFor(std::string_view ns, bool forAttribute);
    void CloseStartTag();
    struct Frame {
        std::string qname;
        std::size_t bindingMark;
        bool open;
        bool content;
    };
    std::string out_;
    std::vector<Frame> frames_;
    std::vector<std::pair<std::string, std::string>> bindings_; // prefix, ns (in scope)
    std::vector<std::pair<std::string, std::string>> preferred_;
    int nextPrefix_ = 1;
    bool atRoot_ = false;
    std::size_t rootDeclAt_ = 0;   // end of the document element's start tag (before '>')
    std::size_t rootBindings_ = 0; // bindings declared on the document element
    std::size_t hoisted_ = 0;      // bytes of declarations inserted there
};

// Appends `text` escaped for element content or attribute values. Throws
// SoapError when the text holds a character XML 1.0 cannot carry.
void AppendEscaped(std::string& out, std::string_view text, bool attribute);

struct QName {
    std::string_view ns;
    std::string_view local;
};

// Namespace bindings in scope while a reader walks down the tree.
class NsScope {
public:
    // Adds the declarations of `element`; returns the mark to Pop() back to.
    std::size_t Push(const pugi::xml_node& element) { return Push(element.first_attribute()); }
    // The same, given the element's first attribute.
    std::size_t Push(pugi::xml_attribute first);
    void Pop(std::size_t mark) {
        if (bindings_.size() == mark) return;
        while (!saved_.empty() && saved_.back().first >= mark) {
            scope_ = saved_.back().second;
            saved_.pop_back();
        }
        bindings_.resize(mark);
    }
    std::size_t Mark() const { return bindings_.size(); }
    // Names the bindings in scope: while it is the same, every prefix resolves
    // as it did (an element's declarations give a new one; Pop() brings the
    // one before back). Never 0.
    uint64_t Scope() const { return scope_; }
    // URI bound to `prefix` ("" is the default namespace); nullopt when unbound.
    std::optional<std::string_view> Resolve(std::string_view prefix) const;
    // Namespace and local name of an element (unbound prefix: nullopt).
    std::optional<QName> ElementName(const pugi::xml_node& element) const { return ElementName(element.name()); }
    // The same, given the element's name as it stands ("a:Id").
    std::optional<QName> ElementName(std::string_view rawName) const;
    // Namespace and local name of an attribute (no prefix: no namespace).
    std::optional<QName> AttributeName(const pugi::xml_attribute& attr) const;
    // Resolves a QName text such as "b:guid" (xsi:type values).
    std::optional<QName> ResolveQNameText(std::string_view text) const;
    // Bindings in scope, outermost first (a prefix may repeat; the last one holds).
    const std::vector<std::pair<std::string_view, std::string_view>>& Bindings() const { return bindings_; }

private:
    std::vector<std::pair<std::string_view, std::string_view>> bindings_;
    std::vector<std::pair<std::size_t, uint64_t>> saved_; // mark of a Push, scope before it
    uint64_t scope_ = 1;
    uint64_t lastScope_ = 1;
    // The last element's declarations that made a new scope: over which scope, and the one they made.
    uint64_t repeatBase_ = 0, repeatScope_ = 0;
    std::vector<std::pair<std::string_view, std::string_view>> repeatAdded_;
};

std::string_view LocalName(std::string_view qname);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Text content of an element: embedded PCDATA plus following text and CDATA
// children. `scratch` receives the joined text when there is more than one
// piece; the view points into the document or into `scratch`.
std::string_view ElementText(const pugi::xml_node& element, std::string& scratch);

// XML Schema dateTime as it travels: wall-clock time with an optional offset.
struct DateTimeValue {
    int64_t wallMs = 0;        // milliseconds since 1970-01-01T00:00:00 of the wall clock
    int16_t offsetMinutes = 0; // offset from UTC when hasZone
    bool hasZone = false;
    int64_t UtcMs() const { return wallMs - int64_t(offsetMinutes) * 60000; }
    friend bool operator==(const DateTimeValue&, const DateTimeValue&) = default;
};

// What a dateTime text can carry, and what the reader takes: years 0001 to
// 9999 of the wall clock and, with a zone, offsets up to ±14:00. Throws
// SoapError(Conversion) saying what is out of range.
void CheckDateTime(const DateTimeValue& v);
// A date-time from its calendar fields, each checked: year 1 to 9999, month
// 1 to 12, a day of that month, hour 0 to 23, minute and second 0 to 59,
// millisecond 0 to 999, offset from UTC -840 to 840 minutes (nullopt: no
// zone). Throws SoapError(Conversion) naming the field out of range.
DateTimeValue MakeDateTimeValue(int year, int month, int day, int hour, int minute, int second, int millisecond,
                                std::optional<int> offsetMinutes);
// "2026-12-15T10:02:27.123+03:00" (Z for offset zero, nothing without a zone).
// Throws SoapError(Conversion) for a date-time outside CheckDateTime's range.
std::string FormatDateTime(const DateTimeValue& v);
std::optional<DateTimeValue> ParseDateTime(std::string_view text);
// The instant as local wall-clock time of the process's time zone, to the millisecond.
DateTimeValue LocalDateTime(int64_t utcMs);

std::optional<bool> ParseBoolean(std::string_view text);
std::optional<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max);
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max);
std::optional<double> ParseDouble(std::string_view text);
std::string FormatDouble(double v);
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

} // namespace kv::soap
