#pragma once
// The two settings of KorvestaT64BioConfig kept outside its window, neither
// with a built-in value:
//   ModuleRootPassword   root password of the module (SSH login, sudo prompt)
//   VideoInstructionUrl  page of the "Видео инструкция" link (http/https only)
//
// Read from the per-user file
//   $XDG_CONFIG_HOME/Korvesta/KorvestaT64BioConfig.conf
//   (XDG_CONFIG_HOME defaults to ~/.config)
// made of "Name=Value" lines; blank lines and lines starting with '#' or ';'
// are ignored, blanks and tabs around the name and the value are dropped (a
// CR before the line feed too); the value runs to the end of the line, so it
// may hold '=', '#' and inner blanks. Unknown names are ignored.
// The password is not taken from a file that group or others may read or
// write.
// The environment variables KORVESTA_MODULE_ROOT_PASSWORD and
// KORVESTA_VIDEO_INSTRUCTION_URL, when set, take the place of the file's
// values (for automation).
#include <string>
#include <vector>

namespace biomodule {

struct TModuleSettings {
    std::string ModuleRootPassword;
    std::string VideoInstructionUrl;
    std::string FilePath;              // the file looked at
    std::vector<std::string> Notices;  // log lines for the technician (never a secret)
};

std::string SettingsFilePath();
TModuleSettings LoadModuleSettings();
TModuleSettings LoadModuleSettingsFrom(const std::string& path);

// True for an absolute http:// or https:// address with a host.
bool IsWebAddress(const std::string& url);

// Per-user folder of the tool's stores of module keys:
// $XDG_DATA_HOME/Korvesta/KorvestaT64BioConfig (default ~/.local/share/...).
std::string ModuleStoreFolder();
std::string SshHostKeyStorePath(); // <folder>/ssh-host-keys
std::string HttpsPinStorePath();   // <folder>/https-pins (modules' REST API)
std::string ServerHttpsPinStorePath(); // <folder>/server-https-pins (access-control server)

} // namespace biomodule
