#pragma once
// The access-control server's address as the operator types it, checked
// before it goes between "https://" and the service path: a host name, a
// dotted IPv4 address or a bracketed IPv6 address, then optionally ":" and a
// port 1..65535. No scheme, user, path, query, blanks or anything else, so the
// text cannot change what the request's URL addresses beyond host and port.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::soapclient {

// The dotted IPv4 text that both tools accept wherever an address is typed or
// read: four groups of decimal digits joined by dots, each of value 0..255,
// nothing else (no blanks, signs, hexadecimal or short forms). A group that
// begins with "0" and has further digits ("010") is refused unless it is all
// zeros: some readers take it as octal, others as decimal, so what is sent
// would not be what the operator sees. "00" is 0 to every reader.
//   "10.0.0.50", "10.00.0.1", "1.2.3.0000"                 octets
//   "010.1.1.1", "10.0.0.01", "256.0.0.1", "10.0.0", " 1.2.3.4"  nothing
std::optional<std::array<std::uint8_t, 4>> ParseDottedIPv4(std::string_view text);
// The group rule above on the digits of one group: true for "010", "01",
// "0004"; false for "0", "000", "10".
bool LeadingZeroOctet(std::string_view digits);

// True when the address may go into the service URL as it is.
//   "10.0.0.5", "10.0.0.5:8443", "acs-server", "acs.example.local:443",
//   "[fe80::1]", "[::1]:8443"                                          usable
//   "", "10.0.0.256", "10.0.0", "https://x", "x/y", "x:0", "[::1", "a b"  not
// A host whose last label is numeric (decimal or 0x-hexadecimal, which a URL
// parser would read as an IPv4 address) must be a strict dotted IPv4 address.
bool ServerAddressUsable(std::string_view address);

} // namespace kv::soapclient
