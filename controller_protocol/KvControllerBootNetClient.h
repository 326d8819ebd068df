#pragma once
// UDP transport of the controller engine: one datagram socket on an ephemeral
// port, sends to port 5001 (as a broadcast when the address is
// 255.255.255.255, optionally from a chosen local address), receives one
// datagram with a time-out, lists the local IPv4 addresses.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A receive error other than a time-out (the engine turns it into a log line).
class ENetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TNetClient {
public:
    TNetClient();   // Create: a closed transport
    ~TNetClient();  // Destroy: also closes a socket left open
    TNetClient(const TNetClient&) = delete;
    TNetClient& operator=(const TNetClient&) = delete;

    // Closes an open socket and opens a new one (address reuse off, local port
    // chosen by the stack; LocalPort is not used). Returns 1, or 0 when the
    // system refused a socket.
    int Open(int LocalPort = 0);
    // Closes the socket when one is open. Always true.
    bool Close();
    bool IsOpen() const { return FNetClient >= 0; }

    // Sends the first Count bytes of buf_tx as one datagram to DestIP:DestPort.
    // A non-empty BoundIP re-creates the socket bound to that local address
    // (kept until Close). "255.255.255.255" goes out as a broadcast. Returns 1
    // when sent, 0 on any error (nothing is thrown or logged). A closed
    // transport is opened first.
    int SendBuf(const std::string& DestIP, int DestPort, const uint8_t* buf_tx, int Count,
                const std::string& BoundIP = "");

    // Waits at most FTimeOut ms for one datagram from any sender. Returns its
    // full length (0 on time-out); buf_rx gets its first BufLen bytes, padded
    // with zeros. FromIp/FromPort (when given) receive the sender. Throws
    // ENetError on a receive error (also when no socket is open).
    int ReadBuf(uint8_t* buf_rx, int BufLen, int FTimeOut, std::string* FromIp = nullptr,
                int* FromPort = nullptr);

    // Local IPv4 addresses of the interfaces that are up, loopback excepted,
    // in the order the system lists them.
    static std::vector<std::string> GetLocalAddress();

    // Destination as SendBuf reads it: dotted form (inet_addr rules) or a host
    // name resolved to its first IPv4 address. Network byte order.
    static bool ResolveIPv4(const std::string& host, uint32_t& addrNet);

    // The local address and port of the open socket ("" / 0 when closed).
    std::string LocalIp() const;
    int LocalPort() const;

private:
    bool Activate();      // create (and bind) the socket
    void Deactivate();

    int FNetClient = -1;  // socket descriptor; -1 while closed
    std::string FBoundIp; // local binding address set by SendBuf ("" = all)
};
