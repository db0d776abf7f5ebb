// RtpRunner::handlePacket: the work done for every received RTP packet, in
// the main thread, from inside the input session's poll.

#include "stream_processor/rtp_packet_handler.h"

#include <algorithm>
#include <cstdlib>

#include "core/logger.h"
#include "core/process_instance.h"
#include "core/sample_format.h"
#include "stream_processor/rtp_runner.h"
#include "vornix.h"

namespace vornix {

using namespace rtp;

int unsupportedPayloadLogged = 0;

namespace {

constexpr std::uint8_t kPayloadTypeDynamic96 = 96;
constexpr std::uint8_t kPayloadTypeDynamic97 = 97;
constexpr long kMaxLoadThresholdMs = 1000;
// Packets of one new frame count after which the instance follows it.
constexpr std::uint64_t kSameCountRunBeforeRecreate = 20;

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
  if (!acceptPayloadType(packet->GetPayloadType())) return;
  if (replyToSender) followSender(sender);

  // configure refuses formats without a sample size, so this is never 0.
  const unsigned bytesPerFrame = static_cast<unsigned>(config.channels) *
                                 static_cast<unsigned>(std::max(bytesPerSample(config.sampleFormat), 0));
  if (bytesPerFrame == 0) return;
  const std::size_t payloadBytes = packet->GetPayloadLength();
  const std::uint64_t frames = payloadBytes / bytesPerFrame;

  checkStream(*packet, receiveTime);
  lastTimestamp = packet->GetTimestamp();
  timestampStep = static_cast<std::uint32_t>(frames);
  expectedSequence = static_cast<std::uint16_t>(packet->GetSequenceNumber() + 1u);

  if (payloadBytes % bytesPerFrame != 0) {
    VLOG(LogLevel::WARN) << "Got a packet with " << payloadBytes << " bytes, not multiple of " << bytesPerFrame
                         << " !";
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

bool RtpRunner::acceptPayloadType(std::uint8_t payloadType) {
  if (payloadType == config.receivedPayloadType || (fallbackPayloadType != 0 && payloadType == fallbackPayloadType)) {
    return true;
  }
  // Senders that were asked for 97 often use 96 all the same.
  if (fallbackPayloadType == 0 && config.receivedPayloadType == kPayloadTypeDynamic97 &&
      payloadType == kPayloadTypeDynamic96) {
    fallbackPayloadType = kPayloadTypeDynamic96;
    unsupportedPayloadLogged = 0;
    if (config.sentPayloadType == kPayloadTypeDynamic97) {
      VLOG(LogLevel::WARN) << "Payload 96 accepted, but we sent to " << unsigned{config.sentPayloadType};
    } else {
      VLOG(LogLevel::WARN) << "Payload 96 accepted has fallback";
    }
    return true;
  }
  if (unsupportedPayloadLogged == 0) {
    VLOG(LogLevel::ERROR) << "Payload " << unsigned{payloadType} << " not supported ("
                          << unsigned{config.receivedPayloadType} << " requested)";
    unsupportedPayloadLogged = 1;
  }
  return false;
}

void RtpRunner::followSender(const RTPAddress* sender) {
  if (sender == nullptr || sender->GetAddressType() != RTPAddress::IPv4Address) return;
  const std::uint32_t address = static_cast<const RTPIPv4Address*>(sender)->GetIP();
  if (!outputSession.IsActive()) {
    VLOG(LogLevel::INFO) << " Received RTP, configure RTP sender now to send to " << formatIpv4(address);
    const RTPSessionParams params = sessionParams(config.channels, bytesPerSample(config.sampleFormat));
    const RTPUDPv4TransmissionParams transmission = senderTransmissionParams(0);
    VLOG(LogLevel::VERB4) << " Create RTP sender...";
    const int status = outputSession.Create(params, &transmission, RTPTransmitter::IPv4UDPProto);
    if (status < 0) {
      // The packet goes on; its send fails and the next packet tries again.
      VLOG(LogLevel::FATAL) << "ERROR: creating RTP sender " << RTPGetErrorString(status);
      return;
    }
    (void)outputSession.AddDestination(RTPIPv4Address(address, config.destinationPort));
    (void)outputSession.SetDefaultMark(false);
    currentDestination = address;
  } else if (address != currentDestination) {
    VLOG(LogLevel::INFO) << " Source RTP IP changed, RTP sender will now send to " << formatIpv4(address);
    outputSession.ClearDestinations();
    (void)outputSession.AddDestination(RTPIPv4Address(address, config.destinationPort));
    currentDestination = address;
  }
}

void RtpRunner::checkStream(const RTPPacket& packet, const RTPTime& receiveTime) {
  const std::uint32_t ssrc = packet.GetSSRC();
  if (streamSsrc == 0 || streamSsrc != ssrc) {
    if (streamSsrc != 0 && LogSuppressor::announce(ssrcLog.admit(), "RTP SSRC changed")) {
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
    if (advance == timestampStep) {
      timestampClock = 1;
      VLOG(LogLevel::VERB4) << "RTP timestamp: is using frames rate as clock";
    } else {
      timestampClock = 2;
      VLOG(LogLevel::INFO) << "RTP timestamp: is *NOT* using frames rate as clock";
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

  if (!processInstance || processInstance->instance == nullptr) return createInstance(sendCount);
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
    // recreatePending stays as it is: the next packet tries again.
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
    VLOG(LogLevel::ERROR) << "RTP SendPacket: " << RTPGetErrorString(status);
    return;
  }
  (void)outputSession.Poll();
}

}  // namespace vornix
