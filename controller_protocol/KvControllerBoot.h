#pragma once
// The controller engine: one object that owns a UDP transport and performs
// every exchange with the converters and controllers on the LAN — discovery,
// bus enumeration, controller queries, network settings, reboots, controller
// and reader firmware, and the import from the access-control server.
//
// An engine is used by one thread at a time and performs one operation at a
// time. The window owns one; every firmware worker owns its own.
#include "KvControllerBootDeff.h"
#include "KvControllerBootNetClient.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A controller serial, 6 bytes (bytes 3..5 are the last octets of the serial text).
using TContrSid = std::array<uint8_t, 6>;

// What the last decoded controller answers reported.
struct TContrdata {
    TContrSid Sid{};
    uint8_t BusAdr = 0;
    std::string VerFw;    // firmware version, at most 20 characters
    std::string TypeAp;   // access-point type name, at most 20 characters
    std::string TypeCntr; // hardware code, at most 20 characters
};

// The controller firmware image buffer (the largest image the engine holds).
using TArrHex = std::array<uint8_t, KvArrHexSize>;
// One reader-bus tunnel datagram.
using TRBusOverLanBuf = std::array<uint8_t, 40>;
// Reply of a CAN exchange: [0] answer type (3, 6, 7; 0 none), [1] answer kind,
// [2] error code of a rejected block, [3] command byte of the last extended answer.
using TCanReply = std::array<uint8_t, 4>;
// A firmware file in memory ("memory stream"); nullptr where none is passed.
using TKvBytes = std::vector<uint8_t>;

// One CAN frame as it travels inside a 16-byte datagram.
struct TCanFrame {
    uint32_t Id = 0;          // 29-bit extended or 11-bit standard identifier
    uint8_t Dlc = 0;          // data bytes used, 0..8
    bool Extended = false;    // frame format 0x80 / 0x00
    std::array<uint8_t, 8> Data{};
};

class TKvControllerBoot {
public:
    TKvControllerBoot();            // Create: transport created and open, defaults set
    virtual ~TKvControllerBoot();   // Destroy: transport closed and released
    TKvControllerBoot(const TKvControllerBoot&) = delete;
    TKvControllerBoot& operator=(const TKvControllerBoot&) = delete;

    // Properties (plain read and write of the fields).
    int ConQual() const { return FConQual; }
    void ConQual(int v) { FConQual = v; }
    bool NeedLog() const { return FNeedLog; }
    void NeedLog(bool v) { FNeedLog = v; }
    const TLogProc& logPrc() const { return FLogProc; }
    void logPrc(TLogProc p) { FLogProc = std::move(p); }
    const TSetPrgProc& SetPrgProc() const { return FSetPrgProc; }
    void SetPrgProc(TSetPrgProc p) { FSetPrgProc = std::move(p); }
    // Called about every 50 ms while an operation waits for the network (a
    // window lets itself handle its messages there, its stop and close
    // included). Not set: nothing is called.
    void IdleProc(std::function<void()> p) { FIdleProc = std::move(p); }

    // Cuts every wait of this engine short from now on, for good: the engine
    // belongs to a window that is closing. May be called from any thread.
    void Abort() { FAbort = true; }
    bool Aborted() const { return FAbort.load(); }

    // --- LAN discovery ---------------------------------------------------
    // Broadcast "KV" from every local address, collect answers into Data
    // (key: MAC tail). Always true.
    bool GetDataFromLan(TControllerDict& Data);
    // Discovery of one address. Always true.
    bool GetDataFromIP(const std::string& Ip, TControllerDict& Data);

    // --- CAN bus: enumeration, queries, reboot -----------------------------
    // Enumerates the controllers behind every converter in Data and replaces
    // Data by the controllers found (key: serial tail). Always true. On a
    // network error Data keeps what it had.
    bool GetControllers(TControllerDict& Data);
    // Queries each controller of Data (Ip, BusAdr) and updates its entry.
    // Always true. Entries that do not answer stay as they were.
    bool GetControllersInfo(TControllerDict& Data);
    // Reboots power channel 1..4 or (255) the controller itself. Always false.
    // A bus address outside 0..255 is refused with a log line.
    bool ContrReboot(const std::string& Ip, int BusAdr, uint8_t channel);
    // The same with the bus address as a grid cell shows it (decimal 0..255).
    bool ContrReboot(const std::string& Ip, const std::string& BusAdr, uint8_t channel);

    // --- Network settings ----------------------------------------------
    // One settings packet per entry, routed by its Adapter. Always false.
    bool SetNetSettings(const TControllerDict& Data);

    // --- Firmware (controller image over CAN, readers over the tunnel) --
    // Writes the controller image (Ms: the firmware file, its first 4 bytes
    // skipped; nullptr: the image the engine already holds). True when the
    // whole image was accepted.
    bool ContrFwUpdate(const std::string& Ip, int BusAdr, const TKvBytes* Ms);
    // One worker entry: the controller image when no channel is set, else the
    // readers of the channels set. Always false.
    bool ContrFwUpdate(const std::string& Ip, int BusAdr, const TKvBytes* Ms, bool RbChan0,
                       bool RbChan1, bool RbChan2);
    // Identity of the reader on a reader-bus channel (0..2).
    bool GetRdrData(const std::string& Ip, uint8_t RbusChan, std::string& ReadersData);
    // Writes the engine's reader firmware copy to the reader on RbChan. Always false.
    bool RdrUpdateFw(const std::string& Ip, int BusAdr, uint8_t RbChan);
    // One tunnel exchange of a TxN-byte reader frame; answer frame length or -1.
    int LanReadWrite(const std::string& Ip, uint8_t RbChan, const TRBusOverLanBuf& bfTx, int TxN,
                     TRBusOverLanBuf& bfRx);
    // CRC-8 (1-Wire) of ar[pos .. len-1]; 0 when len - 1 < pos.
    static uint8_t RdrCheckCRC(const TRBusOverLanBuf& ar, int len, int pos);
    // One CRC-8 step over the data byte C.
    static uint8_t RdrUpdCRC(uint8_t C, uint8_t oldCRC);

    // --- Server import ------------------------------------------------------
    // Adds the server's CAN controllers to Data (key: driver identifier).
    // The window's IdleProc runs while the server calls wait; an Abort
    // abandons the import at once: false, Data untouched, no further line.
    bool GetDataFromServer_All(const std::string& Ip, const std::string& login,
                               const std::string& pass, TControllerDict& Data);

protected:
    // A stop of the running operation: StopAll, a stop of the firmware worker
    // whose thread this is, or Abort.
    bool StopRequested() const;
    // The end of the engine's life only: Abort, or the termination of the
    // worker whose thread this is. Waits that a plain stop must not cut (the
    // reader identity, the reader's return to its application) end on this.
    bool CutShort() const;

    // --- Helpers used by every operation --------------------------------
    void DoLog(const std::string& Text);
    void DoProgress(int cnt, const std::string& Text, int total);
    void DoIdle();
    static uint8_t ByteSum(const uint8_t* b, int n);
    // Decodes a 30/46-byte discovery answer (Ip, MASK, GW, Port, Sid, Hw, Fw,
    // IsConv, IP1..IP4 for 46 bytes); writes no other field.
    static void ParseLanAnswer(const uint8_t* b, int n, TControllerData& r);
    // Discovery key of an answer: hex of bytes 20, 19, 18.
    static std::string LanAnswerKey(const uint8_t* b);
    // True for exactly 30 or 46 bytes summing to 0 modulo 256.
    static bool ValidLanAnswer(const uint8_t* b, int n);

    // --- CAN exchange (also used by the controller firmware upload) ------
    // One command exchange with the converter at Ip, port 5001: builds the
    // frame (standard: id type*256+cmd, data[0..len-1]; extended: the
    // identifier with BusAdr and HostAdr, checksum in data byte 0, data
    // after it), advances the sequence number, sends up to CanMaxSends times
    // (a reboot once), waits for acknowledgement and answer in either order.
    // True when done within CanOkSends sends. Answers from any other host
    // than Ip are ignored (foreign frames); the port they come from is not
    // looked at.
    bool SendCanCmd(const std::string& Ip, uint8_t BusAdr, uint8_t type, const uint8_t* data,
                    uint8_t len, uint8_t cmd, bool extended, TCanReply& reply);
    // Receives until the exchange's next event: 0 (time-out, StopAll, second
    // stray ack), 4 (our acknowledgement), 16 (an answer for us).
    int RecvCanAnswer(uint8_t BusAdr, TCanReply& reply);
    // Decodes one extended answer datagram into FContr_data / reply by the
    // answer table. Sets collecting for a type 3 sub-kind 0 answer and again
    // for an answer that is not for this exchange.
    void DecodeCanAnswer(const uint8_t* d, uint8_t BusAdr, TCanReply& reply, bool& collecting,
                         bool& again);
    // Lays a frame out as a 16-byte datagram.
    static void PackCanFrame(uint16_t nn, const TCanFrame& frame, uint8_t (&datagram)[16]);
    // Builds the frame of a command (identifier, data length, checksum).
    static TCanFrame BuildCanFrame(uint8_t BusAdr, uint8_t type, const uint8_t* data, uint8_t len,
                                   uint8_t cmd, bool extended);
    // Advances FlastNNudp (65535 -> 1, never 0) and returns it.
    uint16_t NextSeqNum();

    // --- Network settings --------------------------------------------------
    // Fills the 42-byte settings packet; false (with a log line) when an
    // address, mask, gateway, further address or serial cannot go to a device.
    bool BuildNetSettings(const TControllerData& r, std::array<uint8_t, 42>& packet, int& length);

protected:
    // Fields, in the engine's order.
    bool FNeedLog = false;
    std::unique_ptr<TNetClient> FNet;
    TLogProc FLogProc;
    TSetPrgProc FSetPrgProc;
    std::function<void()> FIdleProc;
    std::unique_ptr<TArrHex> FArrHex;   // controller image without its file header
    int FEndHex = 0;                    // bytes of the image in FArrHex
    TContrdata FContr_data;
    std::vector<TContrSid> FContr_SidList;
    int FIpTxRxTimeOut = 1000;          // CAN receive time-out, ms
    uint16_t FlastNNudp = 0;            // sequence number of the last CAN datagram sent
    TKvBytes FMsRdr;                    // the engine's copy of the reader firmware file
    bool FHasMsRdr = false;             // FMsRdr holds a file
    int FConQual = 3;                   // link quality 0..5

    // Converter of the running CAN exchange: only datagrams from its
    // address are taken, from whatever port.
    uint32_t FCanPeerAddr = 0;          // network byte order
    // Set when a receive of a CAN exchange failed with a socket error.
    bool FNetFault = false;
    std::atomic<bool> FAbort{false};    // see Abort
    static constexpr int kRxBufLen = 101; // bytes of a datagram the engine examines

private:
    // ======================================================================
    // Firmware code (KvControllerBootFw.cpp, KvControllerBootRdr.cpp):
    // declare the helpers of the controller and reader firmware here.
    // ======================================================================
};
