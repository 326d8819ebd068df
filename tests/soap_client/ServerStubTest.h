#pragma once
// A test suite against the HTTPS SOAP stub: one throw-away server certificate
// for the suite, a private pin store per test, and the login of a session.
#include "SessionCore.h"
#include "SoapStub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kvtest {

class ServerStubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new TempDir();
        cert_ = MakeSelfSignedCert(certs_->path(), "server");
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    kv::soapclient::ServerLogin Login(const SoapStub& stub, const std::string& user, const std::string& password) {
        kv::soapclient::ServerLogin l;
        l.Server = stub.address();
        l.Login = user;
        l.Password = password;
        l.PinStorePath = dir_.file("pins");
        l.ReceiveTimeout = std::chrono::milliseconds(3000);
        return l;
    }
    TempDir dir_;
    inline static TempDir* certs_ = nullptr;
    inline static CertFiles cert_;
};

} // namespace kvtest
