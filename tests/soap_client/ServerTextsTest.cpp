// Server texts for logs and boxes: references decoded, the password masked in
// every form a server page may repeat it in.
#include "ServerAnswers.h"
#include "ServerTexts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace server_texts_test {

namespace {

using kv::soapclient::MaskPassword;
using kv::soapclient::ShownServerText;
using kvtest::XmlEscaped;
using kv::soapclient::WithoutPassword;

TEST(ServerTexts, PasswordMaskedInEveryForm) {
    const std::string pw = "kv&test<1> Ж";
    struct Case {
        std::string name, text, password, shown;
    };
    const std::vector<Case> cases = {
        {"plain", "login admin/kv&test<1> Ж refused", pw, "login admin/*** refused"},
        {"XML-escaped", "login admin/kv&amp;test&lt;1&gt; Ж refused", pw, "login admin/*** refused"},
        {"escaped twice", "<title>kv&amp;amp;test&amp;lt;1&amp;gt; Ж</title>", pw, "<title>***</title>"},
        {"decimal references", "p=kv&#38;test&#60;1&#62;&#32;&#1046;.", pw, "p=***."},
        {"hexadecimal references", "p=kv&#x26;test&#X3C;1&#x3e; &#x416;.", pw, "p=***."},
        {"quote and apostrophe by name", "p=&quot;it&apos;s&quot;", "\"it's\"", "p=***"},
        {"percent-encoded", "POST /login?p=kv%26test%3C1%3E%20%D0%96&x=1", pw, "POST /login?p=***&x=1"},
        {"percent-encoded in lower case", "p=kv%26test%3c1%3e%20%d0%96", pw, "p=***"},
        {"form-encoded blank", "p=kv%26test%3C1%3E+%D0%96", pw, "p=***"},
        {"percent inside a reference", "kv&amp;test%3C1%3E Ж", pw, "***"},
        {"percent escape in the password, echoed HTML-escaped", "login admin / P&amp;ss%20word refused",
         "P&ss%20word", "login admin / *** refused"},
        {"reference-like password, echoed percent-encoded only", "key &lt;%21 refused", "&lt;!", "key *** refused"},
        {"twice in one text", "kv&amp;test&lt;1&gt; Ж, again kv&test<1> Ж", pw, "***, again ***"},
        {"password that looks like a reference", "key a&lt;b, a&amp;lt;b", "a&lt;b", "key ***, ***"},
        {"overlapping finds", "aaaa", "aaa", "***"},
        {"other references decoded", "Ошибка &lt;500&gt; &amp; &#1046;", pw, "Ошибка <500> & Ж"},
        {"control references kept", "a&#10;b&#0;c", pw, "a&#10;b&#0;c"},
        {"unknown or broken references kept", "&nbsp; &amp &#xZZ; &#1114112; &", pw, "&nbsp; &amp &#xZZ; &#1114112; &"},
        {"no password: only decoded", "a &lt;b&gt;", "", "a <b>"},
        {"a part of the password stays", "kv&amp;test", pw, "kv&test"},
        {"cut short inside the password", "title: Login kv&amp;te...", pw, "title: Login ***..."},
        {"cut short inside the password, mid-line", "driver \"kv&test<…\" skipped", pw, "driver \"***…\" skipped"},
        {"cut after two characters of it", "title: kv...", pw, "title: kv..."},
        {"dots after other text", "wait... kv&test", pw, "wait... kv&test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WithoutPassword(c.text, c.password), c.shown);
    }
}

// A raw answer is masked before its markup is stripped: the password goes,
// every other byte stays as the server sent it.
TEST(ServerTexts, RawAnswerMaskedAndOtherwiseKept) {
    struct Case {
        std::string name, text, password, shown;
    };
    const std::vector<Case> cases = {
        {"tag inside the password", "<p>password Zq7<b>Wx9! refused</p>", "Zq7<b>Wx9!", "<p>password *** refused</p>"},
        {"escaped forms masked, other references kept", "<p>kv&amp;1 &lt;b&gt; kv%261</p>", "kv&1",
         "<p>*** &lt;b&gt; ***</p>"},
        {"percent escape in the password, echoed HTML-escaped", "<td>P&amp;ss%20word</td>", "P&ss%20word",
         "<td>***</td>"},
        {"no password: as it is", "a &lt;b&gt;", "", "a &lt;b&gt;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MaskPassword(c.text, c.password), c.shown);
    }
}

std::string FormEncoded(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// Texts of some MiB are read a piece at a time: a form of the password that
// any piece's edge may cut, at every offset, is masked all the same, and what
// lies between is decoded as in a short text.
TEST(ServerTexts, PasswordMaskedThroughoutLongTexts) {
    std::string longPassword = "Zq7";
    while (longPassword.size() < 300) longPassword += "<&>";
    longPassword += '!';
    struct Case {
        std::string name, password, form, filler, fillerShown;
    };
    const std::vector<Case> cases = {
        {"escaped once among escapes", "kv&test<1> Ж", XmlEscaped("kv&test<1> Ж"), "bad &amp;amp; value %41 and ",
         "bad &amp; value %41 and "},
        {"form-encoded among plain words", "a+b c&d", FormEncoded("a+b c&d"), "plain words ", "plain words "},
        // Twelve bytes and more of the text for each byte of the password:
        // its form reaches far beyond the edge of the piece it begins in.
        {"a long password escaped three times among references", longPassword,
         XmlEscaped(XmlEscaped(XmlEscaped(longPassword))), "&amp;amp;", "&amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text, shown, raw;
        // Forms at ever other offsets, some MiB in all.
        for (std::size_t i = 0; text.size() < (3u << 20); ++i) {
            std::string gap(i % 13, 'z');
            for (std::size_t k = 0; k <= i % 7; ++k) {
                gap += c.filler;
            }
            text += gap + c.form;
            raw += gap + "***";
            std::string gapShown(i % 13, 'z');
            for (std::size_t k = 0; k <= i % 7; ++k) {
                gapShown += c.fillerShown;
            }
            shown += gapShown + "***";
        }
        EXPECT_TRUE(WithoutPassword(text, c.password) == shown);
        EXPECT_TRUE(MaskPassword(text, c.password) == raw);
    }
}

// What a log line or a box shows of a server text: a bounded head at a
// character boundary and the full size, never half a character.
TEST(ServerTexts, ShownTextBounded) {
    struct Case {
        std::string name, text;
        std::size_t max;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"short text as it is", "Ошибка 500", 300, "Ошибка 500"},
        {"exactly the bound", "abcdef", 6, "abcdef"},
        {"control characters as '?'", "a\tb\nc\x7F", 300, "a?b?c?"},
        {"cut after the bound", "abcdefgh", 6, "abcdef… (всего 8 байт)"},
        {"cut inside a character goes back to its start", "ЖЖЖ", 3, "Ж… (всего 6 байт)"},
        {"cut before a three-byte character", "ab€", 3, "ab… (всего 5 байт)"},
        // Characters that break a line or reorder what follows them: one '?' each.
        {"C1 controls", "a\u0080b\u0085c\u009F", 300, "a?b?c?"},
        {"right-to-left override turns nothing around", "ok \u202Etxt.exe", 300, "ok ?txt.exe"},
        {"bidirectional marks", "\u200Ea\u200Fb\u061C", 300, "?a?b?"},
        {"embeddings and overrides", "\u202A\u202B\u202C\u202D\u202E", 300, "?????"},
        {"isolates", "\u2066\u2067\u2068\u2069", 300, "????"},
        {"line and paragraph separators", "a\u2028b\u2029c", 300, "a?b?c"},
        {"printable neighbours stay", "\u00A0\u00A9\u2010\u2027\u202F\u2070…", 300,
         "\u00A0\u00A9\u2010\u2027\u202F\u2070…"},
        {"half a sequence is no control", "a\xE2\x80", 300, "a\xE2\x80"},
        {"cut before an override", "ab\u202E", 4, "ab… (всего 5 байт)"},
        {"override inside the head, cut after it", "\u202Eabcdef", 5, "?ab… (всего 9 байт)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShownServerText(c.text, c.max), c.shown);
    }
    const std::string big(16u << 20, 'x');
    const std::string shown = ShownServerText(big);
    std::string expected(kv::soapclient::kShownServerBytes, 'x');
    expected.append("… (всего 16777216 байт)");
    EXPECT_EQ(shown, expected);
}

} // namespace

} // namespace server_texts_test
