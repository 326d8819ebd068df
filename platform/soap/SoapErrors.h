#pragma once
// Errors of a SOAP call. Texts never contain the request (headers, password).
#include <memory>
#include <stdexcept>
#include <string>

namespace kv::soap {

class TRemotable;
struct TypeInfo;

enum class SoapErrorKind {
    Usage,         // the caller asked for something the contract does not have
    Transport,     // connection, TLS handshake, transfer
    Certificate,   // server certificate not trusted, or its pin could not be checked
    CertificateChanged, // server key differs from the one pinned on first contact
    Timeout,       // connect or no-progress time-out
    Http,          // an HTTP answer that is no SOAP envelope (HTML error page, 404, ...)
    Protocol,      // malformed XML, not an envelope, too deep, too large
    Conversion,    // a value that does not fit its type ("Invalid property element: ...")
    MissingResult, // the response element lacks the result element
    Fault,         // SOAP fault (ERemotableException)
    Cancelled,     // the caller abandoned the call (HttpTransportSettings::KeepGoing)
};

class SoapError : public std::runtime_error {
public:
    SoapError(SoapErrorKind kind, const std::string& text, long httpStatus = 0)
        : std::runtime_error(text), kind_(kind), httpStatus_(httpStatus) {}
    SoapErrorKind kind() const { return kind_; }
    long httpStatus() const { return httpStatus_; }

private:
    SoapErrorKind kind_;
    long httpStatus_;
};

// A SOAP fault of the server. what() is the fault's text (faultstring). When the
// fault's detail holds an element of one of the contract's fault classes, Detail()
// is that object, read like any result (it lives as long as the exception).
class ERemotableException : public SoapError {
public:
    ERemotableException(const std::string& faultString, std::string faultCode, std::string faultActor,
                        long httpStatus)
        : SoapError(SoapErrorKind::Fault, faultString, httpStatus), faultCode_(std::move(faultCode)),
          faultActor_(std::move(faultActor)) {}
    const std::string& FaultCode() const { return faultCode_; }
    const std::string& FaultActor() const { return faultActor_; }
    const TRemotable* Detail() const { return detail_; }
    const std::shared_ptr<void>& DetailOwner() const { return keepAlive_; }
    void SetDetail(std::shared_ptr<void> keepAlive, const TRemotable* detail) {
        keepAlive_ = std::move(keepAlive);
        detail_ = detail;
    }

private:
    std::string faultCode_;
    std::string faultActor_;
    std::shared_ptr<void> keepAlive_;
    const TRemotable* detail_ = nullptr;
};

} // namespace kv::soap
