#pragma once
// A session with the access-control server: every operation of the contract
// as a typed method, over one proxy whose WS-Security header is renewed before
// every call.
//
//   kv::soapclient::ServerSession session(login);     // ServerLogin: address, login, password, pin store
//   kv::soapclient::ResultScope page(session);         // what the calls below return lives in `page`
//   const EmployeesInfoData3* e = session.GetEmployeePageForAlcoGroup(
//       groupId, 1, 50, EmployeeSortedColumn::FullName, SortOrder::Ascending, nullptr, "", false);
//   // ... read e ...; leaving the block releases it
//
// A method takes the operation's parameters in order: texts of guids and text
// types as std::string_view, TXSString for nullable texts, the enumerations,
// `const X2*` for objects (nullptr: nil; make one with ResultScope::New<X2>()),
// std::span for arrays, DateTimeValue for date-times (std::optional where the
// parameter is nillable). A name that two interfaces share (GetPhoto) is
// reached through the interface: session.Operator().GetPhoto(id).
#include "ServiceInterfaces.h"
#include "SessionCore.h"

namespace kv::soapclient {

class ServerSession : public SessionCore,
                      public IDAdevovoService,
                      public ILMonitoringService,
                      public ILSubnetworkSubscribeService,
                      public IDAdevovoConfigurationService,
                      public IOperatorContract {
public:
    explicit ServerSession(const ServerLogin& login)
        : SessionCore(login), IDAdevovoService(Core()), ILMonitoringService(Core()),
          ILSubnetworkSubscribeService(Core()), IDAdevovoConfigurationService(Core()), IOperatorContract(Core()) {}

    IDAdevovoService& Service() { return *this; }
    ILMonitoringService& Monitoring() { return *this; }
    ILSubnetworkSubscribeService& SubnetworkSubscribe() { return *this; }
    IDAdevovoConfigurationService& Configuration() { return *this; }
    IOperatorContract& Operator() { return *this; }

private:
    SessionCore& Core() { return *this; }
};

} // namespace kv::soapclient
