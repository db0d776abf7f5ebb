// Receive-side cost of the RTP session layer: 1 ms L24 stereo packets (48
// frames, 288-byte payload) from a loopback sender, received, parsed, handed
// to the packet callback and drained, as fast as they come.
//
//   rtp_receive_bench                       sender thread + receiver, prints the result
//   rtp_receive_bench receive PORT PACKETS  receiver only (run.sh measures its CPU time)
//   rtp_receive_bench send PORT [PACKETS]   sender only; 0 or none = until killed
//
// Only 127.0.0.1 is ever sent to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "rtp_session.h"
#include "socket_fd.h"

namespace {

using namespace vornix::rtp;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr size_t kFramesPerPacket = 48;
// 48 frames of 2 channels at 3 bytes per sample make 288 payload bytes; the 12 added below are the
// RTP header without contributing sources, so a packet is 300 bytes.
constexpr size_t kPayloadBytes = kFramesPerPacket * 2 * 3;
constexpr size_t kPacketBytes = 12 + kPayloadBytes;
constexpr size_t kSendBatch = 32;

// CPU time of the calling thread only, so the sender thread of self mode does not count towards
// the receiver's cost.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The monotonic clock does not jump when the system time is set, which would upset the idle
// timeout.
double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Counts packets and reads every payload, as a depayloader would.
class CountingSession : public RTPSession {
 public:
  uint64_t packets = 0;
  uint64_t payloadSum = 0;

 protected:
  void OnRTPPacket(RTPPacket* packet, const RTPTime&, const RTPAddress*) override {
    ++packets;
    const uint8_t* payload = packet->GetPayloadData();
    // Reading the first and last payload byte makes the sum depend on the packet's data, not just
    // on its arrival.
    payloadSum += payload[0] + payload[packet->GetPayloadLength() - 1] + packet->GetSequenceNumber();
  }
};

struct ReceiveResult {
  uint64_t packets = 0;
  double cpuSeconds = 0;
  double wallSeconds = 0;
};

// Receives until `wanted` packets came or the stream has been idle 2 s.
ReceiveResult receive(uint16_t port, uint64_t wanted, std::atomic<bool>* ready) {
  CountingSession session;
  RTPSessionParams params;
  // One timestamp unit is one frame, matching send(), which advances the timestamp by 48 per
  // packet.
  params.SetOwnTimestampUnit(1.0 / 48000.0);
  params.SetMaximumPacketSize(4096 * 2 * 2);
  // Without probation a new source counts from its first packet instead of having to prove itself
  // with a run of them.
  params.SetProbationType(RTPSources::NoProbation);
  RTPUDPv4TransmissionParams transmission;
  transmission.SetPortbase(port);
  transmission.SetBindIP(kLoopback);
  transmission.SetRTPReceiveBuffer(1 << 20);
  if (int error = session.Create(params, &transmission); error < 0) {
    std::fprintf(stderr, "cannot create the receiver: %s\n", RTPGetErrorString(error));
    std::exit(1);
  }
  // Set only once the session exists, so the sender thread does not start before the port is open;
  // null in receive mode, where the sender is another process.
  if (ready) ready->store(true);
  ReceiveResult result;
  double startCpu = 0, startWall = 0, lastPacketWall = wallSeconds();
  bool started = false;
  while (session.packets < wanted) {
    // The wait ends after 0.1 s even without data, so the idle check at the bottom of the loop is
    // still reached.
    session.WaitForIncomingData(RTPTime(0.1));
    const uint64_t before = session.packets;
    session.Poll();
    if (!started && session.packets > 0) {
      started = true;
      startCpu = threadCpuSeconds();
      startWall = wallSeconds();
      result.packets = session.packets;  // the first batch only starts the clock
    }
    // The runner's drain: every queued packet is taken and handed back.
    session.BeginDataAccess();
    if (session.GotoFirstSourceWithData()) {
      do {
        while (RTPPacket* packet = session.GetNextPacket()) session.DeletePacket(packet);
      } while (session.GotoNextSourceWithData());
    }
    session.EndDataAccess();
    const double now = wallSeconds();
    // Only a Poll that brought packets restarts the idle time. The limit also covers the wait for
    // the first packet, and an idle stop adds its 2 s to the wall time, but the rates are worked
    // out from CPU time.
    if (session.packets != before) lastPacketWall = now;
    if (now - lastPacketWall > 2.0) break;
  }
  result.cpuSeconds = threadCpuSeconds() - startCpu;
  result.wallSeconds = wallSeconds() - startWall;
  // Takes off the batch that came before the clock started: with 300010 packets seen and 10 in the
  // first batch, 300000 are counted.
  result.packets = session.packets - result.packets;
  if (session.payloadSum == 1) std::puts("");  // keeps the payload reads
  return result;
}

// Blasts packets with sendmmsg until `count` (0 = forever) or `stop`.
void send(uint16_t port, uint64_t count, const std::atomic<bool>* stop) {
  vornix::rtp::SocketFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int sendBuffer = 1 << 20;
  setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kLoopback);
  to.sin_port = htons(port);
  // One block holds a whole batch, 32 * 300 = 9600 bytes. The three vectors are never resized, so
  // the pointers stored in the iovec and message entries stay valid.
  std::vector<uint8_t> packets(kSendBatch * kPacketBytes);
  std::vector<iovec> vectors(kSendBatch);
  std::vector<mmsghdr> messages(kSendBatch);
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint64_t sent = 0;
  // Relaxed order is enough because the flag guards no other data; `stop` is null in send mode,
  // where only `count` ends the loop.
  while ((count == 0 || sent < count) && !(stop && stop->load(std::memory_order_relaxed))) {
    // The last batch is cut to what is left: with count 100 and 96 sent, it has 4 packets.
    const size_t batch = count == 0 ? kSendBatch : std::min<uint64_t>(kSendBatch, count - sent);
    for (size_t i = 0; i < batch; ++i) {
      uint8_t* packet = packets.data() + i * kPacketBytes;
      // RTP version 2 with no padding, extension or contributing sources; the next byte is payload
      // type 96, from the dynamic range, with the marker bit clear.
      packet[0] = 0x80;
      packet[1] = 96;
      // Header fields go out in network byte order, high byte first. The 16-bit sequence number
      // wraps from 65535 to 0, as RTP expects.
      packet[2] = static_cast<uint8_t>(sequence >> 8);
      packet[3] = static_cast<uint8_t>(sequence);
      for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<uint8_t>(timestamp >> (24 - 8 * b));
      // A fixed synchronisation source, 0x5EED0001, so the receiver sees all packets as one
      // stream.
      packet[8] = 0x5E;
      packet[9] = 0xED;
      packet[10] = 0x00;
      packet[11] = 0x01;
      for (size_t p = 0; p < kPayloadBytes; ++p) packet[12 + p] = static_cast<uint8_t>(p + sequence);
      ++sequence;
      timestamp += kFramesPerPacket;
      vectors[i] = {packet, kPacketBytes};
      // Cleared for every batch, since sendmmsg writes the sent length back into each entry.
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &to;
      messages[i].msg_hdr.msg_namelen = sizeof to;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // The kernel may take fewer messages than offered, and only those taken count towards `count`;
    // a failed call adds nothing and the loop goes on with newly built packets.
    const int done = sendmmsg(socket.get(), messages.data(), static_cast<unsigned>(batch), 0);
    if (done > 0) sent += static_cast<uint64_t>(done);
  }
}

// 300000 packets in 0.6 CPU seconds print as 500000 packets per second per core and 2.000 us per
// packet. Both divisions fall back to 0 when their divisor is 0.
void printResult(const ReceiveResult& result) {
  const double perCore = result.cpuSeconds > 0 ? static_cast<double>(result.packets) / result.cpuSeconds : 0;
  std::printf("packets=%llu cpu_s=%.4f wall_s=%.4f packets_per_s_per_core=%.0f us_per_packet=%.3f\n",
              static_cast<unsigned long long>(result.packets), result.cpuSeconds, result.wallSeconds, perCore,
              result.packets ? result.cpuSeconds * 1e6 / static_cast<double>(result.packets) : 0.0);
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. Odd ports are passed over because RTP by convention takes an even port and RTCP the
// odd one above it. Returns 0 when 100 attempts find none.
uint16_t freeEvenPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    vornix::rtp::SocketFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);
    if (port % 2 == 0 && port < 65534) return port;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "self";
  if (mode == "receive" && argc >= 4) {
    printResult(receive(static_cast<uint16_t>(std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10), nullptr));
    return 0;
  }
  if (mode == "send" && argc >= 3) {
    send(static_cast<uint16_t>(std::atoi(argv[2])), argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0, nullptr);
    return 0;
  }
  if (mode == "self") {
    const uint64_t packets = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300000;
    const uint16_t port = freeEvenPort();
    std::atomic<bool> ready{false}, stop{false};
    // Runs without a packet limit, so the receiver decides when the run ends; it yields until the
    // receiver is ready.
    std::thread sender([&] {
      while (!ready.load()) std::this_thread::yield();
      send(port, 0, &stop);
    });
    const ReceiveResult result = receive(port, packets, &ready);
    // Must come before join: with count 0 the sender's loop ends only through this flag.
    stop.store(true);
    sender.join();
    printResult(result);
    return 0;
  }
  std::fprintf(stderr, "usage: %s [self [PACKETS] | receive PORT PACKETS | send PORT [PACKETS]]\n", argv[0]);
  return 2;
}
