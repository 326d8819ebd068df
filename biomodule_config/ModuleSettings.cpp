/*
 * Finds the program's per-user files under the XDG config and data folders, falling back to the
 * home folder, and loads the module settings from a name=value file with environment overrides.
 * Each path function returns an empty string when no home folder can be found, and callers get no
 * path in that case. LoadModuleSettingsFrom reads the root password from the file only when no
 * group or other permission bits are set, and records a notice otherwise.
 */
#include "ModuleSettings.h"

#include "HttpsClient.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace biomodule {

namespace {

const char* kProgram = "KorvestaT64BioConfig";

std::string Home() {
    // HOME counts only when it is an absolute path, then the passwd entry's folder is used, and an
    // empty result makes every derived path empty.
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::string();
}

std::string XdgDir(const char* var, const char* fallback) {
    // A relative or empty XDG variable is ignored, the same way as for HOME.
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    std::string home = Home();
    return home.empty() ? std::string() : home + "/" + fallback;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

} // namespace

std::string SettingsFilePath() {
    std::string base = XdgDir("XDG_CONFIG_HOME", ".config");
    // With HOME=/home/u and no XDG_CONFIG_HOME, this gives
    // /home/u/.config/Korvesta/KorvestaT64BioConfig.conf.
    return base.empty() ? std::string() : base + "/Korvesta/" + kProgram + ".conf";
}

std::string ModuleStoreFolder() {
    std::string base = XdgDir("XDG_DATA_HOME", ".local/share");
    return base.empty() ? std::string() : base + "/Korvesta/" + kProgram;
}

std::string SshHostKeyStorePath() {
    std::string f = ModuleStoreFolder();
    return f.empty() ? f : f + "/ssh-host-keys";
}

std::string HttpsPinStorePath() {
    // The HTTPS layer's own per-program place, which is this same folder.
    std::string p = kv::https::DefaultPinStorePath(kProgram);
    // The own folder is used only when the HTTPS layer returns no path.
    if (!p.empty()) return p;
    std::string f = ModuleStoreFolder();
    return f.empty() ? f : f + "/https-pins";
}

std::string ServerHttpsPinStorePath() {
    std::string f = ModuleStoreFolder();
    return f.empty() ? f : f + "/server-https-pins";
}

bool IsWebAddress(const std::string& url) {
    std::string lower;
    for (char c : url) lower += char(std::tolower(static_cast<unsigned char>(c)));
    size_t hostStart;
    if (lower.rfind("http://", 0) == 0) hostStart = 7;
    else if (lower.rfind("https://", 0) == 0) hostStart = 8;
    else return false;
    if (hostStart >= url.size() || url[hostStart] == '/') return false;
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

TModuleSettings LoadModuleSettingsFrom(const std::string& path) {
    TModuleSettings s;
    s.FilePath = path;
    bool fileReadable = false, privateFile = false;
    struct stat st {};
    // Readability is judged by stat alone, and only a regular file counts. The file is private
    // when it has no read or write bit for group or others.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        fileReadable = true;
        privateFile = (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) == 0;
    }
    if (fileReadable) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        bool passwordSkipped = false;
        while (std::getline(in, line)) {
            // Drops the carriage return so that files with CRLF line ends give the same names and
            // values.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string t = Trim(line);
            if (t.empty() || t[0] == '#' || t[0] == ';') continue;
            // The first '=' splits the line, so a value may itself contain '='. The name is
            // trimmed here and the value where it is stored.
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string name = Trim(line.substr(0, eq));
            std::string value = line.substr(eq + 1);
            if (name == "ModuleRootPassword") {
                // The password of a shared file is dropped and reported below rather than used.
                if (privateFile) s.ModuleRootPassword = Trim(value);
                else passwordSkipped = true;
            } else if (name == "VideoInstructionUrl") {
                s.VideoInstructionUrl = Trim(value);
            }
        }
        if (passwordSkipped)
            s.Notices.push_back("Файл настроек " + path +
                                " доступен другим пользователям: пароль ModuleRootPassword из него не прочитан. "
                                "Оставьте доступ только владельцу: chmod 600 " + path);
    }
    // The environment overrides the file. The password is kept untrimmed, so spaces in it count,
    // while the URL is trimmed.
    if (const char* v = std::getenv("KORVESTA_MODULE_ROOT_PASSWORD")) s.ModuleRootPassword = v; // as it is
    if (const char* v = std::getenv("KORVESTA_VIDEO_INSTRUCTION_URL")) s.VideoInstructionUrl = Trim(v);
    // This notice appears whenever no password came from either source, including when the file
    // was skipped for its permissions.
    if (s.ModuleRootPassword.empty())
        s.Notices.push_back("Не задан пароль модуля ModuleRootPassword (файл " + (path.empty() ? std::string("?") : path) +
                            "): подключение к модулю невозможно");
    return s;
}

TModuleSettings LoadModuleSettings() { return LoadModuleSettingsFrom(SettingsFilePath()); }

} // namespace biomodule
