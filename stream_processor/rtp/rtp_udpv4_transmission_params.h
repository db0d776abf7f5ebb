#pragma once

#include <cstdint>

namespace vornix::rtp {

struct RTPTransmitter {
  enum TransmissionProtocol { IPv4UDPProto, UserDefinedProto };
};

class RTPTransmissionParams {
 public:
  virtual ~RTPTransmissionParams() = default;
  RTPTransmitter::TransmissionProtocol GetTransmissionProtocol() const { return protocol_; }

 protected:
  explicit RTPTransmissionParams(RTPTransmitter::TransmissionProtocol protocol) : protocol_(protocol) {}
  RTPTransmissionParams(const RTPTransmissionParams&) = default;
  RTPTransmissionParams& operator=(const RTPTransmissionParams&) = default;

 private:
  RTPTransmitter::TransmissionProtocol protocol_;
};

inline constexpr int kDefaultSocketBufferBytes = 32768;

// Sockets of a UDP over IPv4 session. Addresses are in host byte order.
class RTPUDPv4TransmissionParams final : public RTPTransmissionParams {
 public:
  RTPUDPv4TransmissionParams() : RTPTransmissionParams(RTPTransmitter::IPv4UDPProto) {}

  // RTP port; must be even. RTCP uses the next port unless forced or
  // multiplexed. 0 lets the session pick a free even/odd pair.
  void SetPortbase(uint16_t port) { portBase_ = port; }
  uint16_t GetPortbase() const { return portBase_; }
  void SetBindIP(uint32_t ipHostOrder) { bindIp_ = ipHostOrder; }
  uint32_t GetBindIP() const { return bindIp_; }
  // Interface for multicast joins and sends; 0 lets the kernel choose.
  void SetMulticastInterfaceIP(uint32_t ipHostOrder) { multicastInterfaceIp_ = ipHostOrder; }
  uint32_t GetMulticastInterfaceIP() const { return multicastInterfaceIp_; }
  void SetMulticastTTL(uint8_t ttl) { multicastTtl_ = ttl; }
  uint8_t GetMulticastTTL() const { return multicastTtl_; }
  // RTP and RTCP on one port (RFC 5761).
  void SetRTCPMultiplexing(bool multiplex) { rtcpMultiplexing_ = multiplex; }
  bool GetRTCPMultiplexing() const { return rtcpMultiplexing_; }
  // Local RTCP port other than port base + 1; 0 = not forced.
  void SetForcedRTCPPort(uint16_t port) { forcedRtcpPort_ = port; }
  uint16_t GetForcedRTCPPort() const { return forcedRtcpPort_; }
  // SO_REUSEPORT on both sockets before they are bound, so that several
  // receivers can share a port (needed for multicast listeners). A pair the
  // system picks (port base 0) is never shared.
  void SetReusePort(bool reuse) { reusePort_ = reuse; }
  bool GetReusePort() const { return reusePort_; }

  void SetRTPSendBuffer(int bytes) { rtpSendBuffer_ = bytes; }
  // Receive buffers below the system default keep the default.
  void SetRTPReceiveBuffer(int bytes) { rtpReceiveBuffer_ = bytes; }
  void SetRTCPSendBuffer(int bytes) { rtcpSendBuffer_ = bytes; }
  void SetRTCPReceiveBuffer(int bytes) { rtcpReceiveBuffer_ = bytes; }
  int GetRTPSendBuffer() const { return rtpSendBuffer_; }
  int GetRTPReceiveBuffer() const { return rtpReceiveBuffer_; }
  int GetRTCPSendBuffer() const { return rtcpSendBuffer_; }
  int GetRTCPReceiveBuffer() const { return rtcpReceiveBuffer_; }

 private:
  uint16_t portBase_ = 5000;
  uint32_t bindIp_ = 0;
  uint32_t multicastInterfaceIp_ = 0;
  uint8_t multicastTtl_ = 1;
  bool rtcpMultiplexing_ = false;
  uint16_t forcedRtcpPort_ = 0;
  bool reusePort_ = false;
  int rtpSendBuffer_ = kDefaultSocketBufferBytes;
  int rtpReceiveBuffer_ = kDefaultSocketBufferBytes;
  int rtcpSendBuffer_ = kDefaultSocketBufferBytes;
  int rtcpReceiveBuffer_ = kDefaultSocketBufferBytes;
};

class RTPTransmissionInfo {
 public:
  virtual ~RTPTransmissionInfo() = default;
  RTPTransmitter::TransmissionProtocol GetTransmissionProtocol() const { return protocol_; }

 protected:
  explicit RTPTransmissionInfo(RTPTransmitter::TransmissionProtocol protocol) : protocol_(protocol) {}

 private:
  RTPTransmitter::TransmissionProtocol protocol_;
};

// The session's sockets, lent for socket options; they stay the session's.
class RTPUDPv4TransmissionInfo final : public RTPTransmissionInfo {
 public:
  RTPUDPv4TransmissionInfo(int rtpSocket, int rtcpSocket, uint16_t rtpPort, uint16_t rtcpPort)
      : RTPTransmissionInfo(RTPTransmitter::IPv4UDPProto),
        rtpSocket_(rtpSocket), rtcpSocket_(rtcpSocket), rtpPort_(rtpPort), rtcpPort_(rtcpPort) {}
  int GetRTPSocket() const { return rtpSocket_; }
  int GetRTCPSocket() const { return rtcpSocket_; }
  uint16_t GetRTPPort() const { return rtpPort_; }
  uint16_t GetRTCPPort() const { return rtcpPort_; }

 private:
  int rtpSocket_;
  int rtcpSocket_;
  uint16_t rtpPort_;
  uint16_t rtcpPort_;
};

}  // namespace vornix::rtp
