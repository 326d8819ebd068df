// Import of the LAN-CAN converters and CAN controllers that the access-control
// server lists among the drivers of its device server.
//
// The server is read through the SOAP client (one ServerFetch: proxy, header
// renewed before every call, everything received released at the end). Each
// converter is asked for its identity over UDP with GetDataFromIP; the CAN
// controllers come back joined to their converters, keyed by driver id.
//
// What comes from the operator or the server and steers traffic is checked
// before use: the server address must be a host or address with an optional
// port, a converter's address a unicast dotted IPv4 address (never a name to
// look up). A controller's bus address that is no number 0..255 keeps the
// server's text: the poll and the commands pass over such a row with a line.
#include "KvControllerBoot.h"

#include "DAdevovoService.h"
#include "HttpsClient.h"
#include "ServerAddress.h"
#include "ServerTexts.h"

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using kv::soapclient::LDriverFullInfo2;
using kv::soapclient::LResourcePropertyValue2;

// Driver type of a LAN-CAN converter, compared in full and case-sensitively.
constexpr std::string_view kLanCanConverterDriver =
    "Quellbrandtex.Korvesta.Driver.Acs.LanCanConverterDriver, Korvesta.Driver.Acs, Version=1.0.0.0, "
    "Culture=neutral, PublicKeyToken=null";
// Part of the driver type of every CAN controller (case-sensitive).
constexpr std::string_view kCanControllerMark = "CanController";
// The program whose certificate pins the fetch uses.
constexpr const char* kProgramName = "KorvestaControllerConfig";
// One converter as the import knows it: its address and its discovery key
// (empty when it did not answer).
struct TConvData {
    std::string Ip;
    std::string MAC;
};

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }

// A converter address from the server: strict dotted IPv4 of one host (no
// group with a leading zero, which some would read as octal). Not
// 0.0.0.0, not the broadcast address, not multicast, not loopback. Gives the
// canonical dotted text (what the transport reads is what was checked).
bool ConverterIpUsable(const std::string& s, std::string& canonical) {
    uint32_t net = 0;
    if (!kv::soapclient::ParseDottedIPv4(s) || !DottedIpToNet(s, net)) return false;
    const uint32_t a = ntohl(net);
    const uint32_t first = a >> 24;
    if (a == 0 || a == 0xFFFFFFFFu || (first >= 224 && first <= 239) || first == 127) return false;
    canonical = NetToDottedIp(net);
    return true;
}

// A text from the server or the operator as a log line shows it: the password
// masked in the whole text, in whatever form the server repeats it, then its
// head with its full size (a text of many megabytes would freeze the log pane).
std::string Shown(std::string_view v, std::string_view pass) {
    return kv::soapclient::ShownServerText(kv::soapclient::WithoutPassword(v, pass));
}

// How a log line names a driver: "Name" (id), or the id alone.
std::string DriverShown(const LDriverFullInfo2& drv, std::string_view pass) {
    const std::string id = Shown(drv.Id(), pass);
    if (!drv.Name_().HasValue() || drv.Name_().Text().empty()) return id;
    return "\"" + Shown(drv.Name_().Text(), pass) + "\" (" + id + ")";
}

} // namespace

bool TKvControllerBoot::GetDataFromServer_All(const std::string& Ip, const std::string& login,
                                              const std::string& pass, TControllerDict& Data) {
    kv::soapclient::ServerLogin account;
    std::unique_ptr<kv::soapclient::ServerFetch> fetch;
    // Every line goes out without the password: a text from the server or the
    // operator is masked as a whole and shown bounded (Shown), any other line
    // is masked here.
    auto logSafe = [&](const std::string& text) { DoLog(kv::soapclient::WithoutPassword(text, pass)); };
    // A changed server certificate is always reported, with how to accept a replaced one.
    auto logIfCertificateChanged = [&](const kv::soap::SoapError& e) {
        if (e.kind() == kv::soap::SoapErrorKind::CertificateChanged && fetch)
            DoLog(kv::soapclient::CertificateChangedText("сервера KV", fetch->Peer(), fetch->PeerKeySha256(),
                                                         account.PinStorePath));
    };

    if (IsBlank(Ip)) {
        DoLog("Адрес сервера KV не может быть пустым");
        return false;
    }
    if (!kv::soapclient::ServerAddressUsable(Ip)) {
        DoLog("Неверный адрес сервера KV \"" + Shown(Ip, pass) +
              "\": укажите имя или IP-адрес сервера и, если нужно, порт через двоеточие (например 10.0.0.5:8443)");
        return false;
    }
    if (login.empty()) {
        DoLog("Логин пользователя KV не может быть пустым");
        return false;
    }

    StopAll = false;
    account.Server = Ip;
    account.Login = login;
    account.Password = pass;
    account.PinStorePath = kv::https::DefaultPinStorePath(kProgramName);
    // While a call waits for the server the window handles its messages; a
    // close (Abort) abandons the call at once. A plain stop does not: the
    // server's data still comes in, unpolled.
    account.KeepGoing = [this] {
        DoIdle();
        return !Aborted();
    };

    // The first call tells whether the server can be read at all.
    try {
        fetch = std::make_unique<kv::soapclient::ServerFetch>(account);
        const kv::soapclient::VariableInfo2* version = fetch->GetVariable("Version");
        if (version == nullptr || !version->Value().HasValue()) throw std::runtime_error("no version value in the answer");
        DoLog("Версия БД " + Shown(version->Value().ToString(), pass));
    } catch (const kv::soap::SoapError& e) {
        if (e.kind() == kv::soap::SoapErrorKind::Cancelled) return false; // the window is closing
        DoLog("Ошибка подключения");
        logIfCertificateChanged(e);
        if (FNeedLog) DoLog("Ошибка подключения: " + Shown(e.what(), pass));
        return false;
    } catch (const std::exception& e) {
        DoLog("Ошибка подключения");
        if (FNeedLog) DoLog("Ошибка подключения: " + Shown(e.what(), pass));
        return false;
    } catch (...) {
        DoLog("Ошибка подключения");
        return false;
    }
    if (FNeedLog)
        logSafe("Сертификат сервера KV " + fetch->Peer() + ": " + kv::https::PeerTrustText(fetch->PeerTrust()));

    std::map<std::string, TConvData> converters;  // converter driver id -> address, key
    TControllerDict controllers;                   // controller driver id -> record
    try {
        // A later call that fails ends the import with its error; its text
        // goes on without the password.
        const auto nets = fetch->GetAllNets();
        if (nets.empty() || nets[0] == nullptr) {
            DoLog("Сервер KV не вернул ни одной сети: импорт с сервера невозможен");
            return false;
        }
        const std::string netId(nets[0]->Id());
        std::string serverId;
        if (auto id = kv::soapclient::ChooseDeviceServer(fetch->GetNetServers(netId))) {
            serverId = std::string(*id);
        } else {
            DoLog("В сети " + Shown(netId, pass) +
                  " сервера KV нет сервера оборудования: драйверы запрошены с пустым идентификатором сервера");
        }
        if (FNeedLog) DoLog("Сеть " + Shown(netId, pass) + ", сервер оборудования " + Shown(serverId, pass));
        const auto drivers = fetch->GetServerDriversFullInfo(serverId);
        if (drivers.empty()) DoLog("Сервер KV не вернул ни одного драйвера");

        for (const LDriverFullInfo2* drv : drivers) {
            if (Aborted()) return false;
            if (drv == nullptr) continue;
            const std::string id(drv->Id());
            const auto type = drv->DriverType();

            if (type == kLanCanConverterDriver) {
                const LResourcePropertyValue2* ipProp = nullptr;
                for (const LResourcePropertyValue2* p : drv->Properties())
                    if (p && p->PropertyName() == "IpAddress") {
                        ipProp = p;
                        break;
                    }
                if (ipProp) {
                    const std::string value = ipProp->Value().ToString();
                    std::string address;
                    if (!ConverterIpUsable(value, address)) {
                        DoLog("Преобразователь " + DriverShown(*drv, pass) + " с сервера KV пропущен: неверный IP-адрес \"" +
                              Shown(value, pass) + "\"; его контроллеры останутся без адреса");
                    } else {
                        TControllerDict found;
                        GetDataFromIP(address, found);
                        if (Aborted()) return false; // its wait was cut short: no answer to report
                        TConvData conv{address, found.empty() ? std::string() : found.begin()->first};
                        if (FNeedLog)
                            logSafe(conv.MAC.empty() ? "Преобразователь " + address + " не ответил"
                                                     : "Преобразователь " + address + " ответил, ключ " + conv.MAC);
                        converters[id] = conv;
                    }
                }
            }

            if (type.HasValue() && type.Text().find(kCanControllerMark) != std::string_view::npos) {
                auto held = controllers.find(id);
                TControllerData r = held != controllers.end() ? held->second : TControllerData{};
                for (const LResourcePropertyValue2* p : drv->Properties()) {
                    if (p == nullptr) continue;
                    if (p->PropertyName() == "HardwareName") r.ContrName_HW = p->Value().ToString();
                    else if (p->PropertyName() == "BusAddress") r.BusAdr = p->Value().ToString();
                }
                // A number goes into the grid as the workers' status lines write
                // it ("007" as "7"); any other text stays as the server sent it.
                if (uint8_t adr = 0; BusAdrFromText(r.BusAdr, adr)) r.BusAdr = std::to_string(adr);
                if (drv->Name_().HasValue()) r.ContrName = drv->Name_().ToString();
                r.ConvId = std::string(drv->ParentId());
                controllers[id] = r;
            }
        }
        if (!drivers.empty() && controllers.empty()) DoLog("Среди драйверов сервера KV нет CAN-контроллеров");
    } catch (const kv::soap::SoapError& e) {
        if (e.kind() == kv::soap::SoapErrorKind::Cancelled) return false; // the window is closing
        logIfCertificateChanged(e);
        const std::string text = kv::soapclient::WithoutPassword(e.what(), pass);
        if (text != e.what()) throw kv::soap::SoapError(e.kind(), text, e.httpStatus());
        throw;
    }

    if (Aborted()) return false;
    // Join each controller to its converter; Data is only added to.
    for (auto& [key, r] : controllers) {
        auto conv = converters.find(r.ConvId);
        const TConvData c = conv != converters.end() ? conv->second : TConvData{};
        r.Ip = c.Ip;
        r.ConvId = c.MAC;
        Data[key] = r;
    }
    return true;
}
