#pragma once

#include <cstdint>
#include <memory>

namespace vornix::rtp {

// Base of the addresses the session hands to its callbacks; only IPv4 over UDP
// exists here, but callers test the type before they downcast.
class RTPAddress {
 public:
  enum AddressType { IPv4Address };

  virtual ~RTPAddress() = default;
  AddressType GetAddressType() const { return type_; }
  virtual std::unique_ptr<RTPAddress> CreateCopy() const = 0;
  virtual bool IsSameAddress(const RTPAddress& other) const = 0;

 protected:
  explicit RTPAddress(AddressType type) : type_(type) {}
  RTPAddress(const RTPAddress&) = default;
  RTPAddress& operator=(const RTPAddress&) = default;

 private:
  AddressType type_;
};

// An IPv4 address in host byte order and a UDP port. Used as a destination or
// group, the port is the RTP port and RTCP goes to port + 1.
class RTPIPv4Address final : public RTPAddress {
 public:
  explicit RTPIPv4Address(uint32_t ipHostOrder = 0, uint16_t port = 0)
      : RTPAddress(IPv4Address), ip_(ipHostOrder), port_(port) {}

  uint32_t GetIP() const { return ip_; }
  uint16_t GetPort() const { return port_; }
  void SetIP(uint32_t ipHostOrder) { ip_ = ipHostOrder; }
  void SetPort(uint16_t port) { port_ = port; }

  std::unique_ptr<RTPAddress> CreateCopy() const override {
    return std::make_unique<RTPIPv4Address>(ip_, port_);
  }
  bool IsSameAddress(const RTPAddress& other) const override {
    if (other.GetAddressType() != IPv4Address) return false;
    const auto& ipv4 = static_cast<const RTPIPv4Address&>(other);
    return ipv4.ip_ == ip_ && ipv4.port_ == port_;
  }

 private:
  uint32_t ip_;
  uint16_t port_;
};

inline bool isMulticastIpv4(uint32_t ipHostOrder) { return (ipHostOrder >> 28) == 0xE; }

}  // namespace vornix::rtp
