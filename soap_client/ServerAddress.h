#pragma once
// The access-control server's address as the operator types it, checked
// before it goes between "https://" and the service path: a host name, a
// dotted IPv4 address or a bracketed IPv6 address, then optionally ":" and a
// port 1..65535. No scheme, user, path, query, blanks or anything else, so the
// text cannot change what the request's URL addresses beyond host and port.
#include <string_view>

namespace kv::soapclient {

// True when the address may go into the service URL as it is.
//   "10.0.0.5", "10.0.0.5:8443", "acs-server", "acs.example.local:443",
//   "[fe80::1]", "[::1]:8443"                                          usable
//   "", "10.0.0.256", "10.0.0", "https://x", "x/y", "x:0", "[::1", "a b"  not
// A host whose last label is numeric (decimal or 0x-hexadecimal, which a URL
// parser would read as an IPv4 address) must be a strict dotted IPv4 address.
bool ServerAddressUsable(std::string_view address);

} // namespace kv::soapclient
