#pragma once
// Texts that come from the server or its transport, made fit for a log line or
// an error box of either tool.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv::soapclient {

// `text` with its character references decoded once (&amp; &lt; &gt; &quot;
// &apos;, &#1046; and &#x416;) and every form of `password` in it masked as
// "***": as typed; escaped for XML or HTML, by name or by number, also twice;
// percent-encoded, with "+" for a blank; and any mix of these, each layer of
// escapes read on its own too, so that a page that escapes the "&" of
// "P&ss%20word" and repeats its "%20" as typed shows none of it. Where a long
// text was cut short ("..." or "…") right inside the password, the part
// before the cut is masked too. An error page that repeats the password in
// some escaped form shows none of it. Time and memory grow with the text's
// length, no faster.
//   WithoutPassword("bad login kv&amp;1&lt;Ж", "kv&1<Ж")   -> "bad login ***"
//   WithoutPassword("GET /x?p=kv%261%3C%D0%96", "kv&1<Ж")   -> "GET /x?p=***"
//   WithoutPassword("a &lt;b&gt;", "")                      -> "a <b>"
std::string WithoutPassword(std::string_view text, std::string_view password);
// WithoutPassword's text where `text` holds a form of `password`; nothing
// where it holds none.
std::optional<std::string> WithoutPasswordIfFound(std::string_view text, std::string_view password);

// `text` with the same forms of `password` masked as "***" and nothing else
// changed: no reference decoded, no markup touched. For a server's raw answer,
// before a tag is stripped from it or a piece is cut out of it, which could
// break up the password so that no reading of the result holds it.
//   MaskPassword("<p>Zq7<b>Wx9! &lt;</p>", "Zq7<b>Wx9!")   -> "<p>*** &lt;</p>"
std::string MaskPassword(std::string_view text, std::string_view password);

// How much of a text that came from the server a log line or a box shows.
inline constexpr std::size_t kShownServerBytes = 300;

// A text that came from the server, or was made of one, as a log line or a box
// shows it: each control character (C0, DEL, C1), bidirectional control
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and line or
// paragraph separator (U+2028, U+2029) as one '?', so that no server text
// breaks a line or turns what follows it around; and, when it is longer than
// `maxBytes`, its first `maxBytes` bytes (cut at a character boundary), "…" and its full
// size: "… (всего 16777216 байт)". Mask the password in the whole text first;
// the caller keeps the whole text.
//   ShownServerText("a\tb", 300)              -> "a?b"
//   ShownServerText("Ошибка сервера", 12)     -> "Ошибка… (всего 27 байт)"
std::string ShownServerText(std::string_view text, std::size_t maxBytes = kShownServerBytes);

// The line both tools log when the server presents a key other than the one
// remembered on first contact: what happened and how to accept a certificate
// that was replaced on purpose (remove the server's line from the pin file).
// `server` names the server as the tool's other lines do ("сервера KV").
std::string CertificateChangedText(std::string_view server, std::string_view peer, std::string_view presentedKey,
                                   std::string_view pinStorePath);

} // namespace kv::soapclient
