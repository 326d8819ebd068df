#pragma once
// Texts the module tool sends to a module: its network configuration file,
// JSON Patch bodies, checked addresses and shell-safe paths. No Qt.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace biomodule {

// The module's /etc/network/interfaces: fifteen lines, each ended by CR LF.
std::string MakeInterfacesText(const std::string& addr, const std::string& mask, const std::string& gateway);

// A JSON Patch array of "replace" operations, members in the order value,
// path, op, no blank but one after each colon. Values are JSON strings
// (quotation marks, backslashes and control characters escaped), UTF-8.
// pairs: (value, path).
std::string MakeReplacePatch(const std::vector<std::pair<std::string, std::string>>& valuesAndPaths);

// A strict dotted IPv4 address as kv::soapclient::ParseDottedIPv4 reads it
// (four decimal groups 0 to 255, no blanks, signs, hexadecimal forms or
// groups with a leading zero). Returns it in canonical form ("00" becomes
// "0"), or nothing.
std::optional<std::string> CanonicalIPv4(const std::string& text);

// The folder a module names in its answer to "readlink -f /boot/dtb":
// blanks and control characters trimmed at both ends; nothing when it is not
// a plain absolute path (letters, digits and . _ - + / only, no ".."), so
// it can stand in a command line as it is.
std::optional<std::string> PlainAbsolutePath(const std::string& answer);

} // namespace biomodule
