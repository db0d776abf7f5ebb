#include "udp_v4_transmitter.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtp_errors.h"

namespace vornix::rtp {
namespace {

sockaddr_in makeSocketAddress(uint32_t ipHostOrder, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ipHostOrder);
  address.sin_port = htons(port);
  return address;
}

bool setIntOption(int socket, int level, int option, int value) {
  return setsockopt(socket, level, option, &value, sizeof value) == 0;
}

// Tries this many random kernel-chosen ports before giving up on a pair.
constexpr int kPortPairAttempts = 64;

}  // namespace

ReceiveBatch::ReceiveBatch(size_t maxDatagramBytes)
    : datagramBytes_(maxDatagramBytes),
      storage_(maxDatagramBytes * kMaxDatagrams),
      messages_(kMaxDatagrams),
      vectors_(kMaxDatagrams),
      senders_(kMaxDatagrams),
      controls_(kMaxDatagrams),
      arrivals_(kMaxDatagrams) {}

std::span<const uint8_t> ReceiveBatch::datagram(size_t index) const {
  // A cut datagram reports its whole length; only the buffer's part is here.
  return {storage_.data() + index * datagramBytes_, std::min<size_t>(messages_[index].msg_len, datagramBytes_)};
}

RTPIPv4Address ReceiveBatch::sender(size_t index) const {
  return RTPIPv4Address(ntohl(senders_[index].sin_addr.s_addr), ntohs(senders_[index].sin_port));
}

int UdpV4Transmitter::openSocket(SocketFd& socket, uint32_t bindIp, uint16_t port, bool reusePort, int sendBuffer,
                                 int receiveBuffer) {
  socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return ERR_RTP_UDPV4TRANS_CANTCREATESOCKET;
  const int fd = socket.get();
  if (reusePort && !setIntOption(fd, SOL_SOCKET, SO_REUSEPORT, 1))
    return ERR_RTP_UDPV4TRANS_CANTSETSOCKETOPTION;
  if (!setIntOption(fd, SOL_SOCKET, SO_SNDBUF, sendBuffer)) return ERR_RTP_UDPV4TRANS_CANTSETSOCKETOPTION;
  // A new socket starts with the system's receive buffer
  // (net.core.rmem_default); a smaller one loses datagrams at the first
  // stall of a few milliseconds, so it is only ever raised. The kernel
  // books (and reports) twice what is asked (socket(7)).
  int systemDefault = 0;
  socklen_t optionLength = sizeof systemDefault;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &systemDefault, &optionLength) != 0) systemDefault = 0;
  if (receiveBuffer > systemDefault / 2 && !setIntOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBuffer))
    return ERR_RTP_UDPV4TRANS_CANTSETSOCKETOPTION;
  // Each datagram carries the time it reached the socket; without it (an
  // old system) the time of the read stands in.
  (void)setIntOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
  if (!setIntOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, params_.GetMulticastTTL()))
    return ERR_RTP_UDPV4TRANS_CANTSETSOCKETOPTION;
  if (params_.GetMulticastInterfaceIP() != 0) {
    in_addr interfaceAddress{htonl(params_.GetMulticastInterfaceIP())};
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress) != 0)
      return ERR_RTP_UDPV4TRANS_CANTSETSOCKETOPTION;
  }
  const sockaddr_in local = makeSocketAddress(bindIp, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return errno == EADDRINUSE ? ERR_RTP_UDPV4TRANS_PORTINUSE : ERR_RTP_UDPV4TRANS_CANTBINDSOCKET;
  return 0;
}

int UdpV4Transmitter::openPortPair(uint32_t bindIp, uint16_t portBase, uint16_t rtcpPort, bool reusePort) {
  if (int error = openSocket(rtp_, bindIp, portBase, reusePort, params_.GetRTPSendBuffer(),
                             params_.GetRTPReceiveBuffer());
      error < 0)
    return error;
  sockaddr_in local{};
  socklen_t localLength = sizeof local;
  if (getsockname(rtp_.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
    return ERR_RTP_UDPV4TRANS_CANTBINDSOCKET;
  rtpPort_ = ntohs(local.sin_port);
  if (rtcpMultiplexed_) {
    rtcpPort_ = rtpPort_;
    return 0;
  }
  if (rtcpPort == 0) {
    if (rtpPort_ % 2 != 0 || rtpPort_ == 65535) return ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN;
    rtcpPort = static_cast<uint16_t>(rtpPort_ + 1);
  }
  rtcpPort_ = rtcpPort;
  return openSocket(rtcp_, bindIp, rtcpPort, reusePort, params_.GetRTCPSendBuffer(), params_.GetRTCPReceiveBuffer());
}

int UdpV4Transmitter::open(const RTPUDPv4TransmissionParams& params) {
  params_ = params;
  rtcpMultiplexed_ = params.GetRTCPMultiplexing();
  const uint16_t portBase = params.GetPortbase();
  if (portBase != 0) {
    if (portBase % 2 != 0) return ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN;
    return openPortPair(params.GetBindIP(), portBase, params.GetForcedRTCPPort(), params.GetReusePort());
  }
  // The kernel picks the RTP port; odd picks and taken RTCP ports are retried.
  // A picked pair is never shared: with SO_REUSEPORT the kernel may pick a
  // port that another SO_REUSEPORT socket of this user holds, and would then
  // split the sender's datagrams between the two.
  for (int attempt = 0; attempt < kPortPairAttempts; ++attempt) {
    const int error = openPortPair(params.GetBindIP(), 0, params.GetForcedRTCPPort(), false);
    if (error == 0) return 0;
    rtp_.reset();
    rtcp_.reset();
    if (error != ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN && error != ERR_RTP_UDPV4TRANS_PORTINUSE) return error;
  }
  return ERR_RTP_UDPV4TRANS_NOFREEPORTS;
}

int UdpV4Transmitter::addDestination(const RTPIPv4Address& destination) {
  const uint32_t ip = destination.GetIP();
  const uint16_t port = destination.GetPort();
  const bool exists = std::any_of(destinations_.begin(), destinations_.end(),
                                  [&](const Destination& d) { return d.ip == ip && d.port == port; });
  if (exists) return ERR_RTP_UDPV4TRANS_DESTINATIONEXISTS;
  const uint16_t rtcpPort = rtcpMultiplexed_ ? port : static_cast<uint16_t>(port + 1);
  destinations_.push_back({ip, port, makeSocketAddress(ip, port), makeSocketAddress(ip, rtcpPort)});
  return 0;
}

int UdpV4Transmitter::deleteDestination(const RTPIPv4Address& destination) {
  const auto found = std::find_if(destinations_.begin(), destinations_.end(), [&](const Destination& d) {
    return d.ip == destination.GetIP() && d.port == destination.GetPort();
  });
  if (found == destinations_.end()) return ERR_RTP_UDPV4TRANS_NOSUCHDESTINATION;
  destinations_.erase(found);
  return 0;
}

int UdpV4Transmitter::joinGroup(const RTPIPv4Address& group) {
  const uint32_t ip = group.GetIP();
  if (!isMulticastIpv4(ip)) return ERR_RTP_UDPV4TRANS_NOTMULTICASTADDRESS;
  if (std::find(groups_.begin(), groups_.end(), ip) != groups_.end()) return ERR_RTP_UDPV4TRANS_ALREADYINMULTICASTGROUP;
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(ip);
  request.imr_interface.s_addr = htonl(params_.GetMulticastInterfaceIP());
  if (setsockopt(rtp_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    return ERR_RTP_UDPV4TRANS_COULDNTJOINMULTICASTGROUP;
  if (!rtcpMultiplexed_ && setsockopt(rtcp_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    setsockopt(rtp_.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
    return ERR_RTP_UDPV4TRANS_COULDNTJOINMULTICASTGROUP;
  }
  groups_.push_back(ip);
  return 0;
}

int UdpV4Transmitter::leaveGroup(const RTPIPv4Address& group) {
  const auto found = std::find(groups_.begin(), groups_.end(), group.GetIP());
  if (found == groups_.end()) return ERR_RTP_UDPV4TRANS_NOTINMULTICASTGROUP;
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group.GetIP());
  request.imr_interface.s_addr = htonl(params_.GetMulticastInterfaceIP());
  setsockopt(rtp_.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
  if (!rtcpMultiplexed_) setsockopt(rtcp_.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
  groups_.erase(found);
  return 0;
}

int UdpV4Transmitter::sendTo(int socket, std::span<const uint8_t> datagram, const sockaddr_in& to) {
  for (;;) {
    const ssize_t sent = sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                sizeof to);
    if (sent >= 0) return 0;
    if (errno == EINTR) continue;
    // A full send buffer on a non-blocking socket loses this datagram, as a
    // congested network would; only real faults are reported.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return 0;
    // The causes a user can act on get their own text.
    if (errno == EACCES || errno == EPERM) return ERR_RTP_UDPV4TRANS_SENDNOTPERMITTED;
    if (errno == ENETUNREACH || errno == EHOSTUNREACH) return ERR_RTP_UDPV4TRANS_DESTINATIONUNREACHABLE;
    if (errno == EINVAL || errno == EADDRNOTAVAIL) return ERR_RTP_UDPV4TRANS_DESTINATIONINVALID;
    return ERR_RTP_UDPV4TRANS_SENDFAILED;
  }
}

int UdpV4Transmitter::sendRtp(std::span<const uint8_t> datagram) {
  int result = 0;
  for (const Destination& destination : destinations_)
    if (int error = sendTo(rtp_.get(), datagram, destination.rtp); error < 0) result = error;
  return result;
}

int UdpV4Transmitter::sendRtcp(std::span<const uint8_t> datagram) {
  int result = 0;
  for (const Destination& destination : destinations_)
    if (int error = sendTo(rtcpSocket(), datagram, destination.rtcp); error < 0) result = error;
  return result;
}

int UdpV4Transmitter::wait(const RTPTime& timeout, bool* dataAvailable) {
  if (dataAvailable) *dataAvailable = false;
  pollfd sockets[2] = {{rtp_.get(), POLLIN, 0}, {rtcp_.get(), POLLIN, 0}};
  const nfds_t count = rtcpMultiplexed_ ? 1 : 2;
  const double milliseconds = std::max(0.0, timeout.GetDouble() * 1000.0);
  const int timeoutMs = milliseconds > 2147483647.0 ? -1 : static_cast<int>(milliseconds + 0.999);
  const int ready = ::poll(sockets, count, timeoutMs);
  if (ready < 0) return errno == EINTR ? 0 : ERR_RTP_UDPV4TRANS_WAITFAILED;
  if (dataAvailable) *dataAvailable = ready > 0;
  if (count == 2 && (sockets[1].revents & POLLIN)) rtcpReadable_ = true;
  return 0;
}

void UdpV4Transmitter::stampArrivals(ReceiveBatch& batch) {
  // The system stamps on the wall clock; each stamp becomes an age at the
  // read, taken from the read's own time on the session clock. A wall-clock
  // step between stamp and read could make an age negative: it then counts
  // as 0.
  timespec wallNow{};
  clock_gettime(CLOCK_REALTIME, &wallNow);
  for (size_t i = 0; i < batch.count_; ++i) {
    batch.arrivals_[i] = batch.receiveTime_;
    msghdr& header = batch.messages_[i].msg_hdr;
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr; control = CMSG_NXTHDR(&header, control)) {
      if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
      const double age = static_cast<double>(wallNow.tv_sec - stamp.tv_sec) +
                         static_cast<double>(wallNow.tv_nsec - stamp.tv_nsec) * 1e-9;
      if (age > 0.0) batch.arrivals_[i] = batch.receiveTime_ - RTPTime(age);
    }
  }
}

int UdpV4Transmitter::receive(int socket, ReceiveBatch& batch) {
  for (size_t i = 0; i < ReceiveBatch::kMaxDatagrams; ++i) {
    batch.vectors_[i] = {batch.storage_.data() + i * batch.datagramBytes_, batch.datagramBytes_};
    msghdr& header = batch.messages_[i].msg_hdr;
    header = {};
    header.msg_name = &batch.senders_[i];
    header.msg_namelen = sizeof(sockaddr_in);
    header.msg_iov = &batch.vectors_[i];
    header.msg_iovlen = 1;
    header.msg_control = batch.controls_[i].bytes;
    header.msg_controllen = sizeof batch.controls_[i].bytes;
    batch.messages_[i].msg_len = 0;
  }
  batch.count_ = 0;
  for (;;) {
    // MSG_TRUNC: a datagram larger than the buffer reports its whole length.
    const int received =
        recvmmsg(socket, batch.messages_.data(), ReceiveBatch::kMaxDatagrams, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (received >= 0) {
      batch.receiveTime_ = RTPTime::CurrentTime();
      batch.count_ = static_cast<size_t>(received);
      stampArrivals(batch);
      return received;
    }
    if (errno == EINTR) continue;
    // Nothing pending, or an ICMP error queued by an earlier send.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) return 0;
    return ERR_RTP_UDPV4TRANS_RECEIVEFAILED;
  }
}

}  // namespace vornix::rtp
