#pragma once
// The HTTPS stub of the server (tests/stubs/soap_stub.py) as a test sees it:
// throw-away certificates made with the openssl command, the stub started on
// 127.0.0.1 with a scenario, and the requests it recorded.
#include "core/ChildProcess.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/TestFiles.h"

namespace kvtest {

struct CertFiles {
    std::string cert;
    std::string key;
};

// Self-signed EC certificate for CN/SAN `name` in dir (files <tag>.crt/.key).
CertFiles MakeSelfSignedCert(const std::string& dir, const std::string& tag, const std::string& name = "localhost");
// A test CA (<tag>-ca.crt) and a server certificate it signed for IP 127.0.0.1.
CertFiles MakeCaSignedCert(const std::string& dir, const std::string& tag, std::string& caCertOut);

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // names as sent
    std::string body;
    std::string Header(const std::string& name) const; // case-insensitive
};

class SoapStub {
public:
    // Starts the stub with the given certificate and an initial scenario.
    SoapStub(const CertFiles& cert, const nlohmann::json& scenario);
    ~SoapStub();
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path = "/DAdevovoServer/DAdevovoService.svc") const {
        return "https://" + address() + path;
    }
    void SetScenario(const nlohmann::json& scenario);
    std::vector<RecordedRequest> Requests() const;

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> proc_;
    int port_ = 0;
};

// The operation of each request (last segment of its SOAPAction), in order.
std::vector<std::string> OperationsOf(const std::vector<RecordedRequest>& requests);

// Path of tests/stubs/soap_stub.py (the source tree's copy).
std::string SoapStubScript();

} // namespace kvtest
