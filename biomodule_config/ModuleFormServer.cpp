// The modules the access-control server knows: its reader drivers with a
// finger-unit address and biometrics enabled, listed in the module grid.
#include "ModuleSettings.h"
#include "ModuleTexts.h"
#include "ModuleForm.h"

#include "DAdevovoService.h"
#include "HttpsClient.h"
#include "KvWidgets.h"
#include "MessDlgs.h"
#include "ServerAddress.h"
#include "ServerTexts.h"

#include <QApplication>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kv::soapclient::LDriverFullInfo2;
using kv::soapclient::LResourcePropertyValue2;

// Texts of the server's data, compared exactly (letter case included).
constexpr std::string_view kReaderDriverType =
    "Quellbrandtex.Korvesta.Driver.Acs.ReaderDriver, Korvesta.Driver.Acs, Version=1.0.0.0, Culture=neutral, "
    "PublicKeyToken=null";
constexpr std::string_view kAcsDriverMark = "Driver.Acs";
constexpr std::string_view kFingerIpAddress = "FingerIpAddress";
constexpr std::string_view kNoModuleAddress = "127.0.0.1";
constexpr std::string_view kEnableBiometrics = "EnbleBiometrics"; // as the server spells it
constexpr std::string_view kEnabled = "True";

const QString kServerError = "Ошибка подключения к серверу КВ";

// Map key compared without regard to letter case (ids are GUID texts).
std::string CaseKey(std::string_view s) {
    std::string k(s);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return k;
}

// A text from the server or the operator as a log line shows it: the password
// masked in the whole text, in whatever form the server repeats it, then its
// head with its full size (a text of many megabytes would freeze the log pane),
// control characters shown as '?'.
std::string Shown(std::string_view raw, const std::string& password) {
    return kv::soapclient::ShownServerText(kv::soapclient::WithoutPassword(raw, password));
}
QString ForLog(std::string_view raw, const std::string& password) { return QString::fromStdString(Shown(raw, password)); }

struct TFoundModules {
    std::vector<std::string> ips;                   // module addresses taken, in order, each once
    std::map<std::string, std::string> parentOf;    // module address -> ParentId of its reader
    std::map<std::string, std::string> nameOf;      // driver Id (case-free) -> Name_
    std::vector<std::string> skipped;               // log lines of readers left out
};

// An address one module can have: not 0.0.0.0, not the broadcast address,
// not multicast (224 to 239).
bool ModuleHostAddress(const std::string& canonical) {
    const auto bytes = kv::soapclient::ParseDottedIPv4(canonical);
    if (!bytes) return false;
    const unsigned first = (*bytes)[0];
    const bool any = *bytes == std::array<std::uint8_t, 4>{0, 0, 0, 0};
    const bool broadcast = *bytes == std::array<std::uint8_t, 4>{255, 255, 255, 255};
    return !any && !broadcast && !(first >= 224 && first <= 239);
}

// One pass over the drivers in the order received; `password` is masked in
// the lines of the readers left out.
TFoundModules WalkDrivers(kv::soap::TArray<LDriverFullInfo2> drivers, const std::string& password) {
    TFoundModules found;
    auto taken = [&](const std::string& ip) { return std::find(found.ips.begin(), found.ips.end(), ip) != found.ips.end(); };
    for (const LDriverFullInfo2* drv : drivers) {
        if (drv == nullptr) continue;
        const auto type = drv->DriverType();
        if (type == kReaderDriverType) {
            // Candidate address as checked text; `raw` keeps what the server
            // sent when it is not a dotted IPv4 address (such a reader is left out).
            std::string candidate, raw;
            bool usable = true, hostAddress = true, enabled = false;
            for (const LResourcePropertyValue2* p : drv->Properties()) {
                if (p == nullptr) continue;
                if (p->PropertyName() == kFingerIpAddress) {
                    const std::string value = p->Value().ToString();
                    const auto canonical = biomodule::CanonicalIPv4(value);
                    const std::string address = canonical ? *canonical : value;
                    if (address != kNoModuleAddress && !taken(address)) {
                        candidate = address;
                        raw = value;
                        usable = canonical.has_value() || value.empty();
                        hostAddress = !canonical || ModuleHostAddress(*canonical);
                    }
                } else if (p->PropertyName() == kEnableBiometrics && p->Value() == kEnabled) {
                    enabled = true;
                }
            }
            if (!candidate.empty() && enabled) {
                if (!usable) {
                    found.skipped.push_back("Модуль считывателя " + Shown(drv->Id(), password) +
                                            " с сервера КВ пропущен: неверный IP адрес \"" + Shown(raw, password) + "\"");
                } else if (!hostAddress) {
                    found.skipped.push_back("Модуль считывателя " + Shown(drv->Id(), password) + " с сервера КВ пропущен: " +
                                            Shown(candidate, password) + " не может быть адресом модуля");
                } else {
                    found.ips.push_back(candidate);
                    found.parentOf[CaseKey(candidate)] = std::string(drv->ParentId());
                }
            }
        }
        if (type.HasValue() && type.Text().find(kAcsDriverMark) != std::string_view::npos && drv->Name_().HasValue())
            found.nameOf[CaseKey(drv->Id())] = drv->Name_().ToString();
    }
    return found;
}

TDriverInfoList ModulesOf(const TFoundModules& found) {
    TDriverInfoList modules;
    for (const std::string& ip : found.ips) {
        TDriverInfo info;
        info.ip = QString::fromStdString(ip);
        const auto parent = found.parentOf.find(CaseKey(ip));
        if (parent != found.parentOf.end() && !parent->second.empty()) {
            const auto name = found.nameOf.find(CaseKey(parent->second));
            if (name != found.nameOf.end()) info.contrname = QString::fromStdString(name->second);
        }
        modules.push_back(info);
    }
    return modules;
}

} // namespace

bool TModuleForm::GetModulesFromServer(const QString& Server, const QString& Login, const QString& Password,
                                  TDriverInfoList& Modules) {
    Modules.clear();
    if (Server.isEmpty() || Login.isEmpty()) return false;
    const std::string password = Password.toStdString();
    kv::soapclient::ServerLogin account;
    account.Server = Server.toStdString();
    account.Login = Login.toStdString();
    account.Password = password;
    account.PinStorePath = biomodule::ServerHttpsPinStorePath();
    if (!kv::soapclient::ServerAddressUsable(account.Server)) {
        Log("Неверный адрес сервера КВ \"" + ForLog(account.Server, password) +
            "\": укажите имя или IP адрес сервера и, если нужно, порт через двоеточие");
        return false;
    }
    try {
        // Everything received lives in the fetch and goes with it.
        kv::soapclient::ServerFetch fetch(account);
        const kv::soapclient::DeviceServerDrivers read = [&] {
            try {
                return fetch.ReadDeviceServerDrivers();
            } catch (const kv::soap::SoapError& e) {
                // Said always, with how to accept a certificate replaced on purpose.
                if (e.kind() == kv::soap::SoapErrorKind::CertificateChanged)
                    Log(QString::fromStdString(kv::soapclient::CertificateChangedText(
                        "сервера КВ", fetch.Peer(), fetch.PeerKeySha256(), account.PinStorePath)));
                throw;
            }
        }();
        if (fetch.PeerTrust() == kv::https::PeerTrust::PinnedOnFirstContact)
            Log(QString::fromStdString("Ключ сертификата сервера КВ " + fetch.Peer() +
                                       " запомнен при первом подключении (SHA-256 " + fetch.PeerKeySha256() +
                                       "); сервер с другим ключом будет отклонён"));
        if (!read.DeviceServerFound)
            Log("В сети сервера КВ нет сервера оборудования: драйверы запрошены с пустым идентификатором сервера");
        const TFoundModules found = WalkDrivers(read.Drivers, password);
        for (const std::string& line : found.skipped) Log(QString::fromStdString(line));
        Modules = ModulesOf(found);
    } catch (const std::exception& e) {
        Modules.clear();
        Log(kServerError + ": " + ForLog(e.what(), password));
        return false;
    } catch (...) {
        Modules.clear();
        Log(kServerError);
        return false;
    }
    return true;
}

void TModuleForm::ServerModulesButtonClick() {
    LogMemo->Clear();
    TDriverInfoList modules;
    if (!GetModulesFromServer(ServerIpEdit->Text(), ServerLoginEdit->text(), ServerPasswordEdit->Text(), modules)) {
        MessDlgs::ShowErrorBox(kServerError);
        return;
    }
    for (const TDriverInfo& info : modules) AddModuleRow(info);
}
