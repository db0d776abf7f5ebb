#include "stream_processor/rtp_runner.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/logger.h"
#include "core/sample_format.h"
#include "rtp_header_parser.h"
#include "stream_processor/rtp_packet_handler.h"
#include "stream_processor/run_status.h"

namespace vornix {

using namespace rtp;

namespace {

constexpr std::int32_t kStreamSampleRate = 48000;
constexpr std::uint8_t kStreamChannels = 2;
// The payload of one sent packet stays within a 1500-byte Ethernet frame.
constexpr unsigned kMaxSendPayloadBytes = 1440;
constexpr std::uint8_t kPayloadTypeL16Stereo44k = 10;
constexpr std::uint8_t kPayloadTypeL16Mono44k = 11;
constexpr std::uint8_t kMulticastSourceTtl = 8;
constexpr std::uint8_t kUnicastTtl = 1;
const RTPTime kWaitForData{1.0};
const RTPTime kByeWait{1.0};

// Source lines write addresses and SSRCs as bare lower-case hex.
template <typename Message>
void logSourceLine(RTPSourceData* source, Message&& prefix) {
  if (source == nullptr) return;
  const RTPAddress* address = source->GetRTPDataAddress();
  if (address == nullptr || address->GetAddressType() != RTPAddress::IPv4Address) return;
  const auto* ipv4 = static_cast<const RTPIPv4Address*>(address);
  VLOG(LogLevel::INFO) << prefix << std::hex << source->GetSSRC() << " from IP:" << ipv4->GetIP() << std::dec
                       << ":" << ipv4->GetPort();
}

// The local port of a created session's RTP socket; 0 when unknown.
std::uint16_t boundRtpPort(RTPSession& session) {
  std::uint16_t port = 0;
  if (RTPTransmissionInfo* info = session.GetTransmissionInfo(); info != nullptr) {
    if (info->GetTransmissionProtocol() == RTPTransmitter::IPv4UDPProto)
      port = static_cast<RTPUDPv4TransmissionInfo*>(info)->GetRTPPort();
    session.DeleteTransmissionInfo(info);
  }
  return port;
}

}  // namespace

std::pair<std::uint32_t, std::uint16_t> ipv4Endpoint(const RTPAddress* address) {
  if (address == nullptr || address->GetAddressType() != RTPAddress::IPv4Address) return {0, 0};
  const auto* ipv4 = static_cast<const RTPIPv4Address*>(address);
  return {ipv4->GetIP(), ipv4->GetPort()};
}

std::string formatIpv4(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                (address >> 8) & 0xFFu, address & 0xFFu);
  return text;
}

// ---- input session ---------------------------------------------------------

void RtpInputSession::OnRTPPacket(RTPPacket* packet, const RTPTime& receiveTime, const RTPAddress* sender) {
  owner->handlePacket(packet, receiveTime, sender);
}

void RtpInputSession::OnNewSource(RTPSourceData* source) {
  if (source == nullptr || source->GetRTPDataAddress() == nullptr) return;
  // Many senders appearing at once are an irregularity like the others: a
  // few lines, then a count of what was held back.
  if (!LogSuppressor::announce(newSourceLog.admit(), "RTP new source")) return;
  logSourceLine(source, "Adding destination SSRC ");
}

void RtpInputSession::OnRemoveSource(RTPSourceData* source) {
  // A source that said BYE was reported by OnBYEPacket already.
  if (source == nullptr || source->ReceivedBYE() || source->GetRTPDataAddress() == nullptr) return;
  if (!LogSuppressor::announce(leftSourceLog.admit(), "RTP source left")) return;
  logSourceLine(source, "Deleting destination (LOST) SSRC ");
}

void RtpInputSession::OnBYEPacket(RTPSourceData* source) {
  if (source != nullptr) owner->onSourceBye(*source);
  if (source == nullptr || source->GetRTPDataAddress() == nullptr) return;
  if (!LogSuppressor::announce(leftSourceLog.admit(), "RTP source left")) return;
  logSourceLine(source, "Deleting destination (BYE) SSRC ");
}

void RtpInputSession::OnSourceTableFull(std::uint32_t ssrc, const RTPAddress* sender) {
  // The session says so at most every few seconds; its packets play on.
  if (!LogSuppressor::announce(tableFullLog.admit(), "RTP source table")) return;
  const auto [ip, port] = ipv4Endpoint(sender);
  VLOG(LogLevel::WARN) << "RTP source table full (" << std::dec << RTPSession::kMaxSources
                       << " sources): not tracking SSRC " << std::hex << ssrc << " from IP:" << ip << std::dec << ":"
                       << port << ", its packets are still handled";
}

void RtpInputSession::OnOversizedDatagram(std::size_t bytes, std::size_t largest, const RTPAddress* sender) {
  if (!LogSuppressor::announce(oversizedLog.admit(), "RTP datagram size")) return;
  const auto [ip, port] = ipv4Endpoint(sender);
  VLOG(LogLevel::WARN) << "RTP: dropped a datagram of " << bytes << " bytes from " << formatIpv4(ip) << ":" << port
                       << ", the largest taken is " << largest << " bytes";
}

void RtpInputSession::flushLogCounts() { oversizedLog.flush("RTP datagram size"); }

// ---- runner ----------------------------------------------------------------

RtpRunner::RtpRunner(InstanceFactory instanceFactory) : AudioHost(std::move(instanceFactory)) {
  inputSession.owner = this;
  // Room for the largest packet a session takes, so sending allocates nothing.
  sendBuffer.resize(static_cast<std::size_t>(queueCapacity()) * kStreamChannels * 2);
  loadThreshold = readLoadThreshold();
  // An empty result is kept as it is: the factory has said why, and the
  // packet handler tries again when the first packet comes.
  processInstance = factory(0);
}

// Members go in reverse order: the output session, then the input session,
// then the AudioHost part with the instance.
RtpRunner::~RtpRunner() = default;

int RtpRunner::configure(const RtpRunnerConfig& settings) {
  config = settings;
  config.sentPayloadType = settings.sentPayloadType != 0 ? settings.sentPayloadType : settings.receivedPayloadType;
  config.mono = false;
  const std::uint8_t receivedPayloadType = config.receivedPayloadType;

  bool rateChecked = false;
  if (receivedPayloadType == kPayloadTypeL16Stereo44k) {
    config.sampleFormat = S16_BE;
    config.channels = 2;
    config.sampleRate = 44100;
  } else if (receivedPayloadType == kPayloadTypeL16Mono44k) {
    config.sampleFormat = S16_BE;
    config.channels = 1;
    config.sampleRate = 44100;
    VLOG(LogLevel::ERROR) << "Nb Channels mismatch ! " << 1u << ". Must be " << unsigned{kStreamChannels};
    return 1;
  } else {
    if (config.channels != kStreamChannels) {
      VLOG(LogLevel::ERROR) << "Nb Channels mismatch ! " << unsigned{config.channels} << ". Must be "
                            << unsigned{kStreamChannels};
      return 1;
    }
    rateChecked = config.sampleRate == kStreamSampleRate;
  }
  if (!rateChecked) {
    VLOG(LogLevel::ERROR) << "Sample Rate mismatch ! " << static_cast<std::uint32_t>(config.sampleRate)
                          << ". Must be " << kStreamSampleRate;
    // The audio is treated as 48000 Hz whatever the sender claims.
    config.sampleRate = kStreamSampleRate;
  }

  // Without a sample size no payload could be cut into frames; the format
  // lookup has logged the error.
  const int sampleBytes = bytesPerSample(config.sampleFormat);
  if (sampleBytes <= 0) return 1;
  if (config.sendFrames != 0 &&
      static_cast<unsigned>(config.sendFrames) * config.channels * static_cast<unsigned>(sampleBytes) >
          kMaxSendPayloadBytes) {
    config.sendFrames =
        static_cast<std::uint16_t>((kMaxSendPayloadBytes / config.channels) / static_cast<unsigned>(sampleBytes));
    VLOG(LogLevel::WARN) << "RTP frames too high. Truncated to " << config.sendFrames;
  }

  if (config.inputBindAddress == 0) config.inputBindAddress = config.sourceAddress;
  if (config.outputBindAddress == 0) config.outputBindAddress = config.sourceAddress;
  return 0;
}

RTPSessionParams RtpRunner::sessionParams(std::uint8_t channels, int sampleBytes) {
  RTPSessionParams params;
  params.SetOwnTimestampUnit(1.0 / kStreamSampleRate);
  // This layer has no poll thread and says so; the runner polls anyway.
  (void)params.SetUsePollThread(false);
  // The largest packet whose audio still drains (queueCapacity frames) fits
  // behind the fixed header; a larger datagram is dropped as truncated.
  params.SetMaximumPacketSize(kRtpFixedHeaderBytes + static_cast<std::size_t>(AudioHost::queueCapacity()) *
                                                         channels * static_cast<std::size_t>(std::max(sampleBytes, 2)));
  // Audio is taken from a sender's first packet, but a source counts as a
  // member only once two arrived in sequence, so a flood of made-up SSRCs
  // neither grows the table nor stretches the RTCP interval.
  params.SetProbationType(RTPSources::ProbationDeliver);
  // Packets are handled in OnRTPPacket; nothing reads them afterwards.
  params.SetQueueReceivedPackets(false);
  // The RTCP share is counted from the stream's own rate (16-bit PCM at the
  // least), so that a table full of made-up members stretches the member
  // time-out (5 report intervals) to under a minute, not to hours.
  params.SetSessionBandwidth(static_cast<double>(kStreamSampleRate) * channels * 2);
  return params;
}

RTPUDPv4TransmissionParams RtpRunner::senderTransmissionParams(std::uint32_t bindAddress) {
  RTPUDPv4TransmissionParams transmission;
  transmission.SetPortbase(0);
  transmission.SetBindIP(bindAddress);
  transmission.SetMulticastTTL(kUnicastTtl);
  transmission.SetRTCPMultiplexing(false);
  transmission.SetForcedRTCPPort(0);
  transmission.SetReusePort(false);
  return transmission;
}

int RtpRunner::run(const volatile StopFlag* stop) {
  const RTPSessionParams params = sessionParams(config.channels, bytesPerSample(config.sampleFormat));

  RTPUDPv4TransmissionParams inputTransmission;
  inputTransmission.SetPortbase(config.listenPort);
  inputTransmission.SetBindIP(config.inputBindAddress);
  inputTransmission.SetMulticastTTL(isMulticastIpv4(config.sourceAddress) ? kMulticastSourceTtl : kUnicastTtl);
  inputTransmission.SetRTCPMultiplexing(false);
  inputTransmission.SetForcedRTCPPort(0);
  // Several receivers may listen to one multicast stream on this machine,
  // but a unicast port belongs to one processor: the system would split a
  // sender's datagrams between two that share it.
  inputTransmission.SetReusePort(isMulticastIpv4(config.sourceAddress));

  VLOG(LogLevel::VERB4) << " Create RTP receiver...";
  int status = inputSession.Create(params, &inputTransmission, RTPTransmitter::IPv4UDPProto);
  if (status < 0) {
    VLOG(LogLevel::FATAL) << "ERROR: creating RTP receiver: " << RTPGetErrorString(status) << " - UDP listen port "
                          << config.listenPort << ", RTCP " << config.listenPort + 1u;
    return kRunCouldNotStart;
  }
  // Listen port 0 lets the system choose the pair; the chosen one is kept.
  if (config.listenPort == 0) {
    config.listenPort = boundRtpPort(inputSession);
    VLOG(LogLevel::INFO) << "Using RTP source port " << config.listenPort << " (chosen by the system)";
  }
  VLOG(LogLevel::VERB5) << " Created RTP receiver";

  if (isMulticastIpv4(config.sourceAddress)) {
    VLOG(LogLevel::VERB4) << "  Joining multicast group...";
    status = inputSession.JoinMulticastGroup(RTPIPv4Address(config.sourceAddress, config.listenPort));
    if (status < 0) {
      VLOG(LogLevel::FATAL) << "ERROR: Joining multicast group: " << RTPGetErrorString(status);
      return kRunCouldNotStart;
    }
    VLOG(LogLevel::VERB5) << " Joined multicast group";
  }

  const bool fixedDestination = config.destinationAddress != 0;
  if (!fixedDestination && config.destinationPort != 0) {
    VLOG(LogLevel::INFO) << " Waiting to receive RTP to configure RTP sender";
    replyToSender = true;
  }

  if (fixedDestination) {
    const RTPUDPv4TransmissionParams outputTransmission = senderTransmissionParams(config.outputBindAddress);
    VLOG(LogLevel::VERB4) << " Create RTP sender...";
    status = outputSession.Create(params, &outputTransmission, RTPTransmitter::IPv4UDPProto);
    if (status < 0) {
      VLOG(LogLevel::FATAL) << "ERROR: creating RTP sender " << RTPGetErrorString(status);
      return kRunCouldNotStart;
    }
    (void)outputSession.AddDestination(RTPIPv4Address(config.destinationAddress, config.destinationPort));
    if (isMulticastIpv4(config.destinationAddress)) {
      VLOG(LogLevel::VERB4) << "  Joining multicast group...";
      (void)outputSession.JoinMulticastGroup(RTPIPv4Address(config.destinationAddress, config.destinationPort));
      // Listeners on this very machine hear the group too.
      bool loopSet = false;
      if (RTPTransmissionInfo* info = outputSession.GetTransmissionInfo(); info != nullptr) {
        if (info->GetTransmissionProtocol() == RTPTransmitter::IPv4UDPProto) {
          const int loop = 1;
          const int socket = static_cast<RTPUDPv4TransmissionInfo*>(info)->GetRTPSocket();
          loopSet = setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
        }
        outputSession.DeleteTransmissionInfo(info);
      }
      if (loopSet) {
        VLOG(LogLevel::VERB4) << "  Allowed to send loopback multicast";
      } else {
        VLOG(LogLevel::WARN) << "Failed to configure IP_MULTICAST_LOOP on transmitter";
      }
    }
    (void)outputSession.SetDefaultMark(false);
  }

  bool failed = false;
  while (*stop == 0) {
    bool lastPass = false;
    bool pollInput = true;
    status = inputSession.WaitForIncomingData(kWaitForData, nullptr);
    if (status < 0) {
      VLOG(LogLevel::ERROR) << "RTP WaitForIncomingData: " << RTPGetErrorString(status);
      pollInput = false;
      lastPass = true;
    }
    if (pollInput) {
      status = inputSession.Poll();
      if (status < 0) {
        VLOG(LogLevel::ERROR) << "RTP Rec Poll: " << RTPGetErrorString(status);
        lastPass = true;
      }
      if (!lastPass && *stop != 0) break;
      if (fixedDestination) {
        status = outputSession.Poll();
        if (status < 0) {
          VLOG(LogLevel::ERROR) << "RTP Send Poll: " << RTPGetErrorString(status);
          lastPass = true;
        }
      }
      if (*stop != 0) break;
    }
    if (lastPass) {
      failed = true;
      break;
    }
  }

  flushLogCounts();
  inputSession.flushLogCounts();
  inputSession.BYEDestroy(kByeWait, nullptr, 0);
  if (fixedDestination) outputSession.BYEDestroy(kByeWait, nullptr, 0);
  // A socket that stopped working ended the job part way.
  return failed ? kRunFailed : kRunEnded;
}

}  // namespace vornix
