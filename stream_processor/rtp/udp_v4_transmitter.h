#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "rtp_address.h"
#include "rtp_time.h"
#include "rtp_udpv4_transmission_params.h"
#include "socket_fd.h"

namespace vornix::rtp {

// Datagrams read by one recvmmsg call, with their senders and the time the
// call returned. The buffers are allocated once, when the session is created.
class ReceiveBatch {
 public:
  static constexpr size_t kMaxDatagrams = 32;

  explicit ReceiveBatch(size_t maxDatagramBytes);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  size_t size() const { return count_; }
  std::span<const uint8_t> datagram(size_t index) const;
  // A datagram larger than the buffer was cut; it must be dropped.
  bool truncated(size_t index) const { return (messages_[index].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // The datagram's whole length, also of one that was cut.
  size_t fullLength(size_t index) const { return messages_[index].msg_len; }
  size_t capacity() const { return datagramBytes_; }
  RTPIPv4Address sender(size_t index) const;
  const RTPTime& receiveTime() const { return receiveTime_; }
  // When the datagram reached the socket, on the receive time's clock.
  const RTPTime& arrivalTime(size_t index) const { return arrivals_[index]; }

 private:
  friend class UdpV4Transmitter;

  size_t datagramBytes_;
  std::vector<uint8_t> storage_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_in> senders_;
  // Room for one SCM_TIMESTAMPNS control message per datagram.
  struct alignas(cmsghdr) Control {
    unsigned char bytes[CMSG_SPACE(sizeof(timespec))];
  };
  std::vector<Control> controls_;
  std::vector<RTPTime> arrivals_;
  size_t count_ = 0;
  RTPTime receiveTime_;
};

// The two UDP sockets of a session (one when RTCP is multiplexed), its
// destinations and its multicast groups.
class UdpV4Transmitter {
 public:
  // Opens and binds the sockets. Returns 0 or a negative error code.
  int open(const RTPUDPv4TransmissionParams& params);

  int rtpSocket() const { return rtp_.get(); }
  int rtcpSocket() const { return rtcpMultiplexed_ ? rtp_.get() : rtcp_.get(); }
  bool rtcpMultiplexed() const { return rtcpMultiplexed_; }
  uint16_t rtpPort() const { return rtpPort_; }
  uint16_t rtcpPort() const { return rtcpPort_; }

  int addDestination(const RTPIPv4Address& destination);
  int deleteDestination(const RTPIPv4Address& destination);
  void clearDestinations() { destinations_.clear(); }
  size_t destinationCount() const { return destinations_.size(); }

  int joinGroup(const RTPIPv4Address& group);
  int leaveGroup(const RTPIPv4Address& group);

  // To every destination; RTCP to each destination's port + 1 (or its RTP
  // port when multiplexed). Returns 0 or a negative error code.
  int sendRtp(std::span<const uint8_t> datagram);
  int sendRtcp(std::span<const uint8_t> datagram);

  // Waits until a socket is readable or the time-out passes. A signal
  // counts as a wake-up without data.
  int wait(const RTPTime& timeout, bool* dataAvailable);
  // Whether the last wait saw RTCP pending; clears the mark.
  bool takeRtcpReadable() { return std::exchange(rtcpReadable_, false); }
  // Reads what is pending on the socket without blocking, stamping the time
  // when the read returned. Returns the count (0 = nothing) or an error code.
  int receive(int socket, ReceiveBatch& batch);

 private:
  struct Destination {
    uint32_t ip;
    uint16_t port;
    sockaddr_in rtp;
    sockaddr_in rtcp;
  };

  int openSocket(SocketFd& socket, uint32_t bindIp, uint16_t port, bool reusePort, int sendBuffer, int receiveBuffer);
  int openPortPair(uint32_t bindIp, uint16_t portBase, uint16_t rtcpPort, bool reusePort);
  int sendTo(int socket, std::span<const uint8_t> datagram, const sockaddr_in& to);
  static void stampArrivals(ReceiveBatch& batch);

  RTPUDPv4TransmissionParams params_;
  SocketFd rtp_;
  SocketFd rtcp_;
  bool rtcpMultiplexed_ = false;
  uint16_t rtpPort_ = 0;
  uint16_t rtcpPort_ = 0;
  std::vector<Destination> destinations_;
  std::vector<uint32_t> groups_;
  bool rtcpReadable_ = false;
};

}  // namespace vornix::rtp
