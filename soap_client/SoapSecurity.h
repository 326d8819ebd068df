#pragma once
// WS-Security 1.0 header classes: Security with a Timestamp (Created, Expires)
// and a UsernameToken (Username, Password in clear text, no nonce), as the
// server expects them on every call.
//
// The header is made once per fetch and its times are renewed before every
// call: Created = now, Expires = now + 65 minutes, both as local time to the
// millisecond with the local offset ("Z" for offset zero).
#include "Remotable.h"
#include "TypeRegistry.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kv::soapclient {

inline constexpr std::string_view kSecextNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kUtilityNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// 65 minutes: 1/24 day plus 5/1440 day.
inline constexpr int64_t kHeaderLifetimeMs = (60 + 5) * 60 * 1000;

// Registers the header classes (Security, Timestamp, Created, Expires,
// UsernameToken, tTimestampFault, Id, AttributedString). Runs once; the
// registry is built with the service contract, see RegisterServiceContract().
void RegisterSecurityHeaderTypes();
// Registers the header classes' rows; what does not load goes to `problems`.
void LoadSecurityHeaderRows(kv::soap::TypeRegistry& types, std::vector<kv::soap::RegistryProblem>& problems);

class Timestamp : public kv::soap::TRemotable {
public:
    static constexpr const char* kClassName = "Timestamp";
    static constexpr int kCreated = 0, kExpires = 1;
    std::optional<kv::soap::DateTimeValue> Created() const { return DateTimeAt(kCreated); }
    std::optional<kv::soap::DateTimeValue> Expires() const { return DateTimeAt(kExpires); }
    bool Created_Specified() const { return Stored(kCreated); }
    bool Expires_Specified() const { return Stored(kExpires); }
};

class UsernameToken : public kv::soap::TRemotable {
public:
    static constexpr const char* kClassName = "UsernameToken";
    static constexpr int kUsername = 0, kPassword = 1;
    std::string_view Username() const { return TextAt(kUsername); }
};

class AttributedString : public kv::soap::TRemotable {
public:
    static constexpr const char* kClassName = "AttributedString";
    static constexpr int kText = 0, kId = 1;
    std::string_view Text() const { return TextAt(kText); }
    std::string_view Id() const { return TextAt(kId); }
    bool Id_Specified() const { return Stored(kId); }
};

class Security : public kv::soap::TRemotable {
public:
    static constexpr const char* kClassName = "Security";
    static constexpr int kTimestamp = 0, kUsernameToken = 1;
    const kv::soapclient::Timestamp* Timestamp() const { return kv::soap::As<kv::soapclient::Timestamp>(ObjectAt(kTimestamp)); }
    const kv::soapclient::UsernameToken* UsernameToken() const {
        return kv::soap::As<kv::soapclient::UsernameToken>(ObjectAt(kUsernameToken));
    }
};

// A Security header in `arena` for login and password, times set from nowUtcMs.
Security* NewSecurityHeader(kv::soap::Arena& arena, std::string_view login, std::string_view password,
                            int64_t nowUtcMs);
// Created := now, Expires := now + 65 minutes (local time of this process).
void RenewSecurityTimes(Security& header, int64_t nowUtcMs);

} // namespace kv::soapclient
