#pragma once
// Shared definitions of the controller engine, its transport, the firmware
// workers and the window: the record of one converter/controller, the
// controller dictionary, the callbacks, the process-wide stop flag, the
// status-line format, the fixed tables and the IP text helpers.
//
// Everything here is plain C++20 without Qt; texts are UTF-8 std::string.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Wire constants

// Every LAN device (converter, controller with its own LAN port) listens here.
inline constexpr int KvDevicePort = 5001;
// Host address carried in bits 8..15 of every extended CAN identifier we send.
inline constexpr uint8_t HostAdr = 0;
// Size of the engine's controller firmware image buffer (largest image it holds).
inline constexpr int KvArrHexSize = 196608;

// ---------------------------------------------------------------------------
// Timing of the engine in one place. The defaults are the values the devices
// and technicians rely on; tests may shorten them (set them before the engine
// operation starts; engines read them when an operation begins, the CAN
// receive time-out when an engine is created).
struct TBootTiming {
    // LAN discovery
    int LanWaitMs = 2000;        // collecting answers after the broadcast on one interface
    int LanReadMs = 100;         // one receive inside that wait
    int IpWaitMs = 1500;         // discovery of one address: one receive
    // CAN exchange
    int CanTimeOutMs = 1000;     // default receive time-out of a CAN exchange (FIpTxRxTimeOut)
    int CanMaxSends = 4;         // sends of one command at most
    int CanOkSends = 2;          // an exchange is a success only when done within this many sends
    // Controller firmware upload
    int FwFrameTimeOutMs = 5000;     // receive time-out of an image frame
    int FwBlockEndTimeOutMs = 10000; // receive time-out of a block end frame (0x14/0x15)
    // Reader bus tunnel and reader firmware
    int RdrPauseUnitMs = 10;         // pause around a tunnel exchange: (5 - ConQual) units
    int RdrAnswerMs = 2000;          // wait for a tunnel answer
    int RdrIdAnswerMs = 1500;        // wait for the identity answer (and after the closing datagram)
    int RdrIdClosePauseMs = 200;     // pause after the identity query's closing datagram
    int RdrRetryPauseMs = 500;       // pause before repeating a boot-loader/app command
    int RdrModePauseMs = 1000;       // pause after a reader reported a mode change in progress
    int RdrResumePauseMs = 50;       // pause before the resume command after a pause request
    int RdrChannelPauseMs = 1000;    // pause before and after each reader channel update
    // Firmware worker thread
    int WorkerStopPauseMs = 2000;    // pause before a stopped worker ends
    int WorkerLanDevPauseMs = 1000;  // pause before writing the LAN device of a group
};
// The process-wide timing table (defaults as above).
TBootTiming& BootTiming();

// ---------------------------------------------------------------------------
// Shared types

// One converter or controller as the engine and the window see it. All texts
// but IsConv. Copied by value into and out of dictionaries.
struct TControllerData {
    std::string Ip;           // address of the LAN device through which the device is reached
    std::string GW;           // gateway, dotted
    std::string MASK;         // subnet mask, dotted
    std::string Port;         // UDP port from the discovery answer, decimal
    std::string IP1, IP2, IP3, IP4; // further addresses of a 46-byte discovery answer
    std::string Hw;           // hardware type code, decimal
    std::string BusAdr;       // CAN bus address, decimal
    std::string ContrName;    // controller name from the server
    std::string ContrName_HW; // hardware name from the server
    std::string ConvName;     // converter name
    std::string ConvId;       // server import: discovery key of the controller's converter
    std::string Sid;          // serial text, e.g. 00-03-FF-12-34-56
    std::string TypeAp;       // access-point type name
    std::string Fw;           // firmware version "major.minor"
    bool IsConv = false;      // the device is itself on the LAN (its own converter)
    std::string Adapter;      // "local\device" (broadcast search) or "\device" (search by IP)
    std::string pass, passnew;
};
bool operator==(const TControllerData& a, const TControllerData& b);

// Controller dictionary: key text -> record, ordered by key; adding under an
// existing key replaces the entry.
using TControllerDict = std::map<std::string, TControllerData>;

// One line for the log pane, or a status line (BootStatusLine) when it begins with "&".
using TLogProc = std::function<void(const std::string& Text)>;
// Progress: total >= 0 sets the total (0 also resets the bar), -1 keeps it;
// cnt >= 0 sets the parts done, -1 keeps them; Text " " keeps the status
// text, any other Text (also "") replaces it.
using TSetPrgProc = std::function<void(int cnt, const std::string& Text, int total)>;

// Process-wide stop flag: raised by the window's stop button and tab changes,
// lowered by each operation that starts a long job.
extern std::atomic<bool> StopAll;

// "&" + Ip + "&" + bus address + "&" + status. A status "_0".."_2" + text
// belongs to that reader-bus channel.
std::string BootStatusLine(const std::string& Ip, int BusAdr, const std::string& Status);
std::string BootStatusLine(const std::string& Ip, const std::string& BusAdr, const std::string& Status);

// Access-point type names by code 0..6.
inline constexpr std::array<std::string_view, 7> AccessPointTypes = {
    "Дверь", "Турникет", "Шлюз", "Ворота", "Две двери", "Лифт", "Шкафчики"};
// Name of an access-point code; codes above 6 give "Тип " + code.
std::string AccessPointTypeText(int code);

// Block error texts of the controller boot loader by code 0..16.
inline constexpr std::array<std::string_view, 17> BootErrorTexts = {
    "Не соответствует Nключей", "Много ключей в массиве", "Нет ключа",
    "Много байтов для записи", "Недопустимая команда", "Недопустимая длина ключа",
    "Недопустимый номер реле", "Обрабатывается 7 приоритет", "Неверный N блока hex",
    "Ошибка KSсвязи", "Нет событий", "Ошибка KSобщ", "Ошибка KSкод",
    "Ошибка KSобщ+KSкод", "Ошибка версии платы", "Ошибка типа прогр.", "Ошибка SID"};
// Text of a block error code; codes above 16 give "Ошибка " + code.
std::string BootErrorText(int code);

// ---------------------------------------------------------------------------
// IP text helpers

// True when the text is not an acceptable dotted IPv4 address (the empty text
// is acceptable). Rules of the window's address edits.
bool IpStrInvalid(const std::string& s);
// The text read as a hexadecimal number; -1 when it is not one (also for "").
long long HexStrToInt(const std::string& s);
// Dotted-address conversion (inet_addr rules), else a host-name lookup, else
// all ones. Network byte order (first group in the lowest byte in memory).
uint32_t HostToIp(const std::string& s);

// Strict form for values that go into a device: exactly four decimal groups
// 0..255 made of digits only (no names, no lookups, no short forms; a leading
// zero is read as decimal, so the texts the window and the engine compare
// meet however they were typed). Addresses from outside are checked with
// kv::soapclient::ParseDottedIPv4 first. Writes
// the address in network byte order. False for anything else, "" included.
bool DottedIpToNet(const std::string& s, uint32_t& addrNet);
// Dotted text of an address in network byte order.
std::string NetToDottedIp(uint32_t addrNet);

// A bus address text: decimal 0..255 (digits only, surrounding blanks
// allowed). False for anything else; BusAdr is then untouched.
bool BusAdrFromText(const std::string& s, uint8_t& BusAdr);

// Two upper-case hexadecimal digits of a byte.
std::string HexByte(uint8_t b);
