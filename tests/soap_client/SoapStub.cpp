/*
 * Drives an HTTPS SOAP stub for tests. The openssl command line makes throw-away EC certificates,
 * SoapStub writes a scenario file and starts the stub script as a child process, and the stub
 * appends each request it receives as one JSON line to a record file that Requests reads back.
 * Both files live in the object's temporary folder, which is removed with it, and the scenario may
 * be replaced while the stub runs. OperationsOf reduces recorded requests to their SOAP operation
 * names.
 */
#include "SoapStub.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kvtest {
namespace {

// The command's output is discarded. Any non-zero status throws with the command as given,
// including a shell that cannot find openssl.
void Run(const std::string& cmd) {
    std::string full = cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// EC key options shared by every certificate request. -nodes leaves the private key unencrypted,
// so the stub can load it without a passphrase.
const char* kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

} // namespace

CertFiles MakeSelfSignedCert(const std::string& dir, const std::string& tag, const std::string& name) {
    CertFiles c{dir + "/" + tag + ".crt", dir + "/" + tag + ".key"};
    Run("openssl req -x509 " + std::string(kEcKey) + " -keyout '" + c.key + "' -out '" + c.cert +
        "' -days 2 -subj '/CN=" + name + "' -addext 'subjectAltName=DNS:" + name + "'");
    return c;
}

CertFiles MakeCaSignedCert(const std::string& dir, const std::string& tag, std::string& caCertOut) {
    std::string caKey = dir + "/" + tag + "-ca.key";
    caCertOut = dir + "/" + tag + "-ca.crt";
    Run("openssl req -x509 " + std::string(kEcKey) + " -keyout '" + caKey + "' -out '" + caCertOut +
        "' -days 2 -subj '/CN=Korvesta Test CA " + tag + "'");
    CertFiles c{dir + "/" + tag + ".crt", dir + "/" + tag + ".key"};
    std::string csr = dir + "/" + tag + ".csr";
    std::string ext = dir + "/" + tag + ".ext";
    // These extensions are read through -extfile. The IP SAN lets clients that check the address
    // accept the certificate, and CA:FALSE keeps the leaf from signing others.
    WriteFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    Run("openssl req " + std::string(kEcKey) + " -keyout '" + c.key + "' -out '" + csr + "' -subj '/CN=127.0.0.1'");
    Run("openssl x509 -req -in '" + csr + "' -CA '" + caCertOut + "' -CAkey '" + caKey +
        "' -CAcreateserial -out '" + c.cert + "' -days 2 -extfile '" + ext + "'");
    return c;
}

// A linear scan that compares lowercased names and returns the first match in map order. It gives
// an empty string both when the header is absent and when its value is empty.
std::string RecordedRequest::Header(const std::string& name) const {
    auto lower = [](std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

std::string SoapStubScript() { return KV_SOAP_STUB_SCRIPT; }

SoapStub::SoapStub(const CertFiles& cert, const nlohmann::json& scenario) {
    SetScenario(scenario);
    // The empty record file exists before the stub starts, so Requests can open it before any
    // request arrives.
    WriteFile(dir_.file("record.jsonl"), "");
    ChildProcess::Options o;
    // Debian's interpreter when there is one: wrappers on PATH may take long to start.
    std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    o.argv = {python, SoapStubScript(), "--cert", cert.cert, "--key", cert.key,
              "--scenario", dir_.file("scenario.json"), "--record", dir_.file("record.jsonl")};
    o.readyLine = "READY";
    proc_ = std::make_unique<ChildProcess>(o);
    proc_->start();
    // readyText holds the whole ready line. Skipping six characters drops "READY" and one
    // separator, so a line "READY 8443" gives port 8443; std::stoi throws if nothing numeric
    // follows.
    port_ = std::stoi(proc_->readyText().substr(6));
}

SoapStub::~SoapStub() = default;

void SoapStub::SetScenario(const nlohmann::json& scenario) {
    // Writing to a temporary name and renaming it into place means the running stub sees either
    // the old or the new scenario, never a half-written file.
    std::string tmp = dir_.file("scenario.json.tmp");
    WriteFile(tmp, scenario.dump());
    std::filesystem::rename(tmp, dir_.file("scenario.json"));
}

std::vector<RecordedRequest> SoapStub::Requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream f(dir_.file("record.jsonl"));
    std::string line;
    // Each non-empty line is one JSON object. A malformed line makes nlohmann::json::parse throw,
    // and missing method, path or body fields become empty strings.
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line);
        RecordedRequest r;
        r.method = j.value("method", "");
        r.path = j.value("path", "");
        r.body = j.value("body", "");
        for (auto& [k, v] : j["headers"].items()) r.headers[k] = v.get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> OperationsOf(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> ops;
    for (auto& r : requests) {
        std::string a = r.Header("SOAPAction");
        // Drops a closing quote, then keeps what follows the last '/': "\"urn:a/b/Op\"" becomes
        // "\"urn:a/b/Op" and then "Op". With no '/', rfind gives npos, npos + 1 wraps to 0 and the
        // whole value is kept; an absent header gives "".
        if (!a.empty() && a.back() == '"') a.pop_back();
        ops.push_back(a.substr(a.rfind('/') + 1));
    }
    return ops;
}

} // namespace kvtest
