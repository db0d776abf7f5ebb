// RtpRunner::handlePacket: the work done for every received RTP packet, in
// the main thread, from inside the input session's poll.

#include "stream_processor/rtp_packet_handler.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include "core/logger.h"
#include "core/process_instance.h"
#include "core/sample_format.h"
#include "stream_processor/rtp_runner.h"
#include "vornix.h"

namespace vornix {

using namespace rtp;

std::bitset<128> unsupportedPayloadsLogged;

namespace {

constexpr std::uint8_t kPayloadTypeDynamic96 = 96;
constexpr std::uint8_t kPayloadTypeDynamic97 = 97;
constexpr long kMaxLoadThresholdMs = 1000;
// Packets of one new frame count after which the instance follows it.
constexpr std::uint64_t kSameCountRunBeforeRecreate = 20;
const RTPTime kCreateRetryInterval{1.0};
constexpr double kStreamSampleRate = 48000.0;

std::string streamText(const RtpStreamFollower::Stream& stream) {
  std::ostringstream text;
  text << "SSRC " << std::hex << stream.ssrc << std::dec << " from " << formatIpv4(stream.address) << ":"
       << stream.port;
  return text.str();
}

}  // namespace

double readLoadThreshold() {
  const char* text = std::getenv("ALERT_HANDLE_PACKET_DELAY_MS");
  if (text == nullptr || *text == '\0') {
    VLOG(LogLevel::VERB5) << "Will alert if handling packet takes more than 50 ms "
                             "(define ALERT_HANDLE_PACKET_DELAY_MS to change this)";
    return kDefaultLoadThresholdSeconds;
  }
  const long milliseconds = std::strtol(text, nullptr, 10);
  const double threshold = milliseconds >= 1 && milliseconds <= kMaxLoadThresholdMs
                               ? static_cast<double>(milliseconds) * 0.001
                               : kDefaultLoadThresholdSeconds;
  VLOG(LogLevel::INFO) << "Will alert if handling packet takes more than " << threshold * 1000.0 << " ms";
  return threshold;
}

void RtpRunner::handlePacket(RTPPacket* packet, const RTPTime& receiveTime, const RTPAddress* sender) {
  if (packet == nullptr) return;
  if (isOwnOutput(*packet)) return;
  if (!acceptPayloadType(packet->GetPayloadType())) return;

  // configure refuses formats without a sample size, so this is never 0.
  const unsigned bytesPerFrame = static_cast<unsigned>(config.channels) *
                                 static_cast<unsigned>(std::max(bytesPerSample(config.sampleFormat), 0));
  if (bytesPerFrame == 0) return;
  const std::size_t payloadBytes = packet->GetPayloadLength();
  const std::uint64_t frames = payloadBytes / bytesPerFrame;

  // Everything below concerns the followed stream only.
  bool newStream = false;
  if (!followStream(*packet, sender, frames, newStream)) return;
  if (replyToSender) followSender(sender);

  checkStream(*packet, receiveTime, newStream);
  lastTimestamp = packet->GetTimestamp();
  timestampStep = static_cast<std::uint32_t>(frames);
  expectedSequence = static_cast<std::uint16_t>(packet->GetSequenceNumber() + 1u);

  if (payloadBytes % bytesPerFrame != 0) {
    if (LogSuppressor::announce(payloadSizeLog.admit(), "RTP payload size")) {
      VLOG(LogLevel::WARN) << "Got a packet with " << payloadBytes << " bytes, not multiple of " << bytesPerFrame
                           << " !";
    }
    return;
  }

  const auto sendCount = static_cast<std::uint16_t>(config.sendFrames != 0 ? config.sendFrames : frames);
  if (!matchInstance(sendCount)) return;

  const unsigned chunkFrames = vornix_GetProcessChunkFrames(processInstance->instance);
  if (chunkFrames == 0) return;
  const bool wholeChunks = frames % chunkFrames == 0;
  // Frames still waiting in the queue (unprocessed, or processed but not yet
  // sent) are older than this packet: the direct path would send it ahead of
  // them, so it goes through the queue behind them instead.
  if (wholeChunks && frames == sendCount && !queueHoldsFrames()) {
    processDirect(packet->GetPayloadData(), frames, chunkFrames, sendCount, bytesPerFrame);
  } else if (wholeChunks && frames == 0) {
    return;
  } else {
    processQueued(packet->GetPayloadData(), frames, sendCount, bytesPerFrame);
  }
}

bool RtpRunner::isOwnOutput(const RTPPacket& packet) {
  // Output routed back to the input (the same port, or the same multicast
  // group in and out) would otherwise circulate for ever.
  if (!outputSession.IsActive() || packet.GetSSRC() != outputSession.GetLocalSSRC()) return false;
  if (ownOutputPackets++ == 0) {
    VLOG(LogLevel::WARN) << "RTP: the output reaches the input (SSRC " << std::hex << packet.GetSSRC() << std::dec
                         << "), its packets are not taken as input";
  }
  return true;
}

bool RtpRunner::acceptPayloadType(std::uint8_t payloadType) {
  if (payloadType == config.receivedPayloadType || (fallbackPayloadType != 0 && payloadType == fallbackPayloadType)) {
    return true;
  }
  // Senders often use the other of the two usual dynamic types (ffmpeg's RTP
  // muxer sends 97, most others 96): either stands in for the other.
  const bool dynamicPair = (config.receivedPayloadType == kPayloadTypeDynamic97 &&
                            payloadType == kPayloadTypeDynamic96) ||
                           (config.receivedPayloadType == kPayloadTypeDynamic96 &&
                            payloadType == kPayloadTypeDynamic97);
  if (fallbackPayloadType == 0 && dynamicPair) {
    fallbackPayloadType = payloadType;
    if (config.sentPayloadType == config.receivedPayloadType) {
      VLOG(LogLevel::WARN) << "Payload " << unsigned{payloadType} << " accepted, but we sent to "
                           << unsigned{config.sentPayloadType};
    } else {
      VLOG(LogLevel::WARN) << "Payload " << unsigned{payloadType} << " accepted has fallback";
    }
    return true;
  }
  const unsigned type = payloadType & 0x7Fu;
  if (!unsupportedPayloadsLogged.test(type) &&
      LogSuppressor::announce(payloadTypeLog.admit(), "RTP payload type")) {
    VLOG(LogLevel::ERROR) << "Payload " << unsigned{payloadType} << " not supported ("
                          << unsigned{config.receivedPayloadType} << " requested)";
    unsupportedPayloadsLogged.set(type);
  }
  return false;
}

bool RtpRunner::followStream(const RTPPacket& packet, const RTPAddress* sender, std::uint64_t frames,
                             bool& newStream) {
  RtpStreamFollower::Stream stream;
  stream.ssrc = packet.GetSSRC();
  std::tie(stream.address, stream.port) = ipv4Endpoint(sender);
  const std::optional<RtpStreamFollower::Stream> before = follower.followed();
  const RtpStreamFollower::Verdict verdict =
      follower.admit(stream, packet.GetArrivalTime().GetDouble(), frames, kStreamSampleRate);
  if (verdict == RtpStreamFollower::Verdict::Refused) {
    ++refusedPackets;
    if (LogSuppressor::announce(refusedLog.admit(), "RTP other streams")) {
      VLOG(LogLevel::WARN) << "RTP: ignoring " << streamText(stream) << " while following "
                           << streamText(*follower.followed()) << " (" << refusedPackets
                           << " packets of other streams ignored so far)";
    }
    return false;
  }
  newStream = verdict == RtpStreamFollower::Verdict::Adopted;
  if (newStream && before && LogSuppressor::announce(streamChangeLog.admit(), "RTP stream change")) {
    if (follower.previousSaidBye()) {
      VLOG(LogLevel::INFO) << "RTP: now following " << streamText(stream) << ", " << streamText(*before)
                           << " said BYE";
    } else {
      VLOG(LogLevel::INFO) << "RTP: now following " << streamText(stream) << ", " << streamText(*before)
                           << " was silent for " << follower.previousSilenceSeconds() * 1000.0 << " ms";
    }
  }
  return true;
}

void RtpRunner::onSourceBye(const RTPSourceData& source) {
  // The address the BYE itself came from: the source's known addresses are
  // those of its earlier packets, whoever sends the BYE.
  follower.onBye(source.GetSSRC(), ipv4Endpoint(source.GetBYEAddress()).first, source.GetBYETime().GetDouble());
}

void RtpRunner::flushLogCounts() {
  sequenceLog.flush("RTP sequence");
  ssrcLog.flush("RTP SSRC changed");
  timestampLog.flush("RTP timestamp");
  timestampClockLog.flush("RTP timestamp clock");
  loadLog.flush("RTP load");
  queueLog.flush("RTP queue");
  payloadTypeLog.flush("RTP payload type");
  payloadSizeLog.flush("RTP payload size");
  sendLog.flush("RTP SendPacket");
  replyLog.flush("RTP reply destination");
  createLog.flush("RTP instance creation");
  senderCreateLog.flush("RTP sender creation");
  streamChangeLog.flush("RTP stream change");
  refusedLog.flush("RTP other streams");
  if (refusedPackets != 0)
    VLOG(LogLevel::WARN) << "RTP: " << refusedPackets << " packets of other streams ignored in all";
}

void RtpRunner::followSender(const RTPAddress* sender) {
  if (sender == nullptr || sender->GetAddressType() != RTPAddress::IPv4Address) return;
  const std::uint32_t address = static_cast<const RTPIPv4Address*>(sender)->GetIP();
  if (!outputSession.IsActive()) {
    // A sender that cannot be made (no descriptor or port left) is tried
    // again with a packet at most once a second; the packets in between go
    // on and their sends fail.
    const RTPTime now = RTPTime::CurrentTime();
    if (now < nextSenderAttempt) return;
    const bool logged = LogSuppressor::announce(senderCreateLog.admit(), "RTP sender creation");
    if (logged) VLOG(LogLevel::INFO) << " Received RTP, configure RTP sender now to send to " << formatIpv4(address);
    const RTPSessionParams params = sessionParams(config.channels, bytesPerSample(config.sampleFormat));
    const RTPUDPv4TransmissionParams transmission = senderTransmissionParams(0);
    VLOG(LogLevel::VERB4) << " Create RTP sender...";
    const int status = outputSession.Create(params, &transmission, RTPTransmitter::IPv4UDPProto);
    if (status < 0) {
      nextSenderAttempt = now + kCreateRetryInterval;
      if (logged) VLOG(LogLevel::FATAL) << "ERROR: creating RTP sender " << RTPGetErrorString(status);
      return;
    }
    (void)outputSession.AddDestination(RTPIPv4Address(address, config.destinationPort));
    (void)outputSession.SetDefaultMark(false);
    currentDestination = address;
  } else if (address != currentDestination) {
    if (LogSuppressor::announce(replyLog.admit(), "RTP reply destination"))
      VLOG(LogLevel::INFO) << " Source RTP IP changed, RTP sender will now send to " << formatIpv4(address);
    outputSession.ClearDestinations();
    (void)outputSession.AddDestination(RTPIPv4Address(address, config.destinationPort));
    currentDestination = address;
  }
}

void RtpRunner::checkStream(const RTPPacket& packet, const RTPTime& receiveTime, bool newStream) {
  const std::uint32_t ssrc = packet.GetSSRC();
  if (newStream || streamSsrc == 0 || streamSsrc != ssrc) {
    if (streamSsrc != 0 && streamSsrc != ssrc && LogSuppressor::announce(ssrcLog.admit(), "RTP SSRC changed")) {
      VLOG(LogLevel::WARN) << "RTP SSRC changed: " << std::hex << ssrc << " (was " << streamSsrc << ")";
    }
    // A new stream: its clock is learnt again, and nothing of the old one
    // is held against its first packet.
    streamSsrc = ssrc;
    timestampClock = 0;
    return;
  }

  const std::uint16_t sequence = packet.GetSequenceNumber();
  if (sequence != expectedSequence) {
    if (LogSuppressor::announce(sequenceLog.admit(), "RTP sequence")) {
      VLOG(LogLevel::WARN) << "RTP sequence: number break: " << sequence << " but expected " << expectedSequence;
    }
    return;
  }

  const std::uint32_t timestamp = packet.GetTimestamp();
  const std::uint32_t advance = timestamp - lastTimestamp;  // modulo 2^32
  if (timestampClock == 1) {
    if (advance != timestampStep && LogSuppressor::announce(timestampLog.admit(), "RTP timestamp")) {
      VLOG(LogLevel::WARN) << "RTP timestamp: does not match the expected one: " << std::hex << timestamp
                           << " after " << lastTimestamp << std::dec << " for " << timestampStep << " frames";
    }
  } else if (timestampClock == 0) {
    timestampClock = advance == timestampStep ? 1 : 2;
    // Said once per stream; a sender that starts a new stream every few
    // packets is held back like the irregularities.
    if (LogSuppressor::announce(timestampClockLog.admit(), "RTP timestamp clock")) {
      if (timestampClock == 1) {
        VLOG(LogLevel::VERB4) << "RTP timestamp: is using frames rate as clock";
      } else {
        VLOG(LogLevel::INFO) << "RTP timestamp: is *NOT* using frames rate as clock";
      }
    }
  }

  const double delaySeconds = (RTPTime::CurrentTime() - receiveTime).GetDouble();
  if (delaySeconds > loadThreshold && LogSuppressor::announce(loadLog.admit(), "RTP load")) {
    VLOG(LogLevel::WARN) << "RTP load: handle RTP packet after " << delaySeconds * 1000.0 << " ms (CPU overload)";
  }
}

bool RtpRunner::matchInstance(std::uint16_t sendCount) {
  if (sendCount == lastFrameCount) {
    ++sameCountRun;
    if (sameCountRun > kSameCountRunBeforeRecreate && sendCount != createdFrameCount) recreatePending = true;
  } else {
    lastFrameCount = sendCount;
    sameCountRun = 1;
  }

  if (!processInstance || processInstance->instance == nullptr) {
    // A creation that failed (say, its web port in use) is tried again at
    // most once a second; packets in between are dropped.
    if (RTPTime::CurrentTime() < nextCreateAttempt) return false;
    return createInstance(sendCount);
  }
  if (!recreatePending) return true;

  const unsigned chunkFrames = vornix_GetProcessChunkFrames(processInstance->instance);
  if (chunkFrames == sendCount) {
    recreatePending = false;
    return true;
  }
  VLOG(LogLevel::WARN) << "Re-creating instance for chunk size " << sendCount << " instead of " << chunkFrames;
  // The old instance goes first: the new one needs its ports (JSON, web).
  processInstance->stop();
  processInstance.reset();
  return createInstance(sendCount);
}

bool RtpRunner::createInstance(std::uint16_t sendCount) {
  std::shared_ptr<ProcessInstance> created = factory(sendCount);
  if (!created) {
    // recreatePending stays as it is: a packet a second later tries again.
    nextCreateAttempt = RTPTime::CurrentTime() + kCreateRetryInterval;
    if (LogSuppressor::announce(createLog.admit(), "RTP instance creation"))
      VLOG(LogLevel::ERROR) << "Failed to create instance";
    return false;
  }
  processInstance = std::move(created);
  recreatePending = false;
  createdFrameCount = sendCount;
  return true;
}

bool RtpRunner::queueHoldsFrames() const { return queue->preCount() != 0 || queuedFrames() != 0; }

std::uint8_t* RtpRunner::sendBufferFor(std::size_t bytes) {
  if (sendBuffer.size() < bytes) sendBuffer.resize(bytes);
  std::fill_n(sendBuffer.begin(), bytes, std::uint8_t{0});
  return sendBuffer.data();
}

void RtpRunner::processDirect(const std::uint8_t* payload, std::uint64_t frames, unsigned chunkFrames,
                              std::uint16_t sendCount, unsigned bytesPerFrame) {
  ProcessHandle instance = processInstance->instance;
  float* in = vornix_GetBufferIn(instance);
  float* out = vornix_GetBufferOut(instance);
  if (in == nullptr || out == nullptr) return;
  const std::size_t sendBytes = static_cast<std::size_t>(sendCount) * bytesPerFrame;
  std::uint8_t* send = sendBufferFor(sendBytes);
  const std::size_t chunkBytes = static_cast<std::size_t>(chunkFrames) * bytesPerFrame;
  const unsigned chunkSamples = chunkFrames * 2;
  for (std::uint64_t chunk = 0; chunk < frames / chunkFrames; ++chunk) {
    const std::size_t offset = chunk * chunkBytes;
    vornix_AudioConvertFrom(payload + offset, in, chunkSamples, config.sampleFormat);
    vornix_ProcessAudio(instance, in, out);
    vornix_AudioConvertTo(out, send + offset, chunkSamples, config.sampleFormat);
  }
  sendProcessed(send, sendBytes, sendCount);
}

void RtpRunner::processQueued(const std::uint8_t* payload, std::uint64_t frames, std::uint16_t sendCount,
                              unsigned bytesPerFrame) {
  const std::size_t sendBytes = static_cast<std::size_t>(sendCount) * bytesPerFrame;
  std::uint64_t remaining = frames;
  while (true) {
    const std::uint64_t notTaken = addAudio(payload, remaining, config.sampleFormat, config.mono);
    const std::uint64_t taken = remaining - notTaken;
    payload += taken * bytesPerFrame;
    remaining = notTaken;
    bool sent = false;
    while (sendCount != 0 && queuedFrames() >= sendCount) {
      std::uint8_t* send = sendBufferFor(sendBytes);
      getAudio(send, sendCount, config.sampleFormat, config.mono);
      sendProcessed(send, sendBytes, sendCount);
      sent = true;
    }
    if (remaining == 0) return;
    // The queue drains every packet up to queueCapacity frames; only a chunk
    // or a sent packet larger than that could leave it unable to make up one
    // more packet. The rest is then dropped rather than waited for.
    if (taken == 0 && !sent) {
      if (LogSuppressor::announce(queueLog.admit(), "RTP queue")) {
        VLOG(LogLevel::WARN) << "RTP queue: dropped " << remaining << " frames, cannot make up a packet of "
                             << sendCount << " frames";
      }
      return;
    }
  }
}

void RtpRunner::sendProcessed(const std::uint8_t* data, std::size_t bytes, std::uint16_t sendCount) {
  const int status = outputSession.SendPacket(data, bytes, config.sentPayloadType, false, sendCount);
  if (status < 0) {
    if (LogSuppressor::announce(sendLog.admit(), "RTP SendPacket"))
      VLOG(LogLevel::ERROR) << "RTP SendPacket: " << RTPGetErrorString(status);
    return;
  }
  (void)outputSession.Poll();
}

}  // namespace vornix
