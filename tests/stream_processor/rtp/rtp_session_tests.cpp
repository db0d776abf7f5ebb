// Sessions of the RTP layer on loopback: creation errors, sending and
// receiving between two sessions, RTCP reports, BYE and time-outs, hostile
// datagrams on live sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "recording_session.h"
#include "rtp_session.h"
#include "socket_fd.h"
#include "test_support.h"

namespace vornix::rtp {
namespace {

using namespace std::chrono_literals;
using testing::fastSessionParams;
using testing::kLoopback;
using testing::loopbackTransmission;
using testing::pickFreePortPair;
using testing::pollFor;
using testing::pollUntil;
using testing::RecordingSession;
using testing::rtcpPortOf;
using testing::rtpDatagram;
using testing::rtpPortOf;
using testing::RawSender;

// The free pair starts at an even port, with RTP on that port and RTCP on the next. Adding one
// therefore gives an odd base, which Create must refuse with its own error code and a text that
// tells the user the base must be even.
TEST(RtpSessionCreate, RefusesOddPortBaseWithExplainingText) {
  RTPSession session;
  const uint16_t port = pickFreePortPair();
  const auto transmission = loopbackTransmission(static_cast<uint16_t>(port + 1));
  const int result = session.Create(fastSessionParams(), &transmission);
  EXPECT_EQ(result, ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN);
  EXPECT_NE(std::string(RTPGetErrorString(result)).find("even"), std::string::npos);
  EXPECT_FALSE(session.IsActive());
}

// Port sharing needs the consent of both sockets, so a flag on the second one alone is not enough.
// Each row opens two sessions on one port and looks at what the second Create returns.
TEST(RtpSessionCreate, RefusesPortInUseUnlessBothReuse) {
  const uint16_t port = pickFreePortPair();
  struct Case {
    const char* name;
    bool firstReuses, secondReuses;
    int expected;
  };
  const Case cases[] = {{"neither reuses", false, false, ERR_RTP_UDPV4TRANS_PORTINUSE},
                        {"only second reuses", false, true, ERR_RTP_UDPV4TRANS_PORTINUSE},
                        {"both reuse", true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sessions live inside the loop body, so their destructors release the port before the
    // next row binds it again. Declared outside, the first row's holder would make later rows
    // fail.
    RTPSession first, second;
    auto transmission = loopbackTransmission(port);
    transmission.SetReusePort(c.firstReuses);
    ASSERT_EQ(first.Create(fastSessionParams(), &transmission), 0);
    // The flag is changed after the first Create has bound its sockets, so one parameter object
    // serves two sessions with different settings.
    transmission.SetReusePort(c.secondReuses);
    const int result = second.Create(fastSessionParams(), &transmission);
    EXPECT_EQ(result, c.expected);
    // Failures are negative codes and success is 0, so the text is looked up just for the rows
    // that expect a refusal.
    if (result < 0) {
      EXPECT_NE(std::string(RTPGetErrorString(result)).find("in use"), std::string::npos);
    }
  }
}

TEST(RtpSessionCreate, RtcpPortTakenFailsToo) {
  const uint16_t port = pickFreePortPair();
  // A plain socket holds the odd port alone. The RTP port stays free, so the refusal has to come
  // from binding the RTCP port. The descriptor must stay open until Create has returned, or the
  // port would be free again.
  SocketFd raw(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  address.sin_port = htons(static_cast<uint16_t>(port + 1));
  ASSERT_EQ(bind(raw.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  RTPSession session;
  const auto transmission = loopbackTransmission(port);
  EXPECT_EQ(session.Create(fastSessionParams(), &transmission), ERR_RTP_UDPV4TRANS_PORTINUSE);
}

// One session object goes through all the refusals and is then created successfully, which shows
// that a refused Create leaves nothing behind that blocks a later one.
TEST(RtpSessionCreate, OtherParameterErrors) {
  RTPSession session;
  // Fresh parameters carry no timestamp unit. Create must insist on one, since without it
  // timestamps cannot be turned into time for jitter and reports.
  RTPSessionParams noUnit;
  EXPECT_EQ(session.Create(noUnit), ERR_RTP_SESSION_BADTIMESTAMPUNIT);
  EXPECT_EQ(session.Create(fastSessionParams(), nullptr, RTPTransmitter::UserDefinedProto),
            ERR_RTP_SESSION_UNSUPPORTEDTRANSMISSIONPROTOCOL);
  // Both values are refused, even false, so callers cannot take a success here as a sign that a
  // poll thread is available.
  EXPECT_EQ(noUnit.SetUsePollThread(true), ERR_RTP_NOTHREADSUPPORT);
  EXPECT_EQ(noUnit.SetUsePollThread(false), ERR_RTP_NOTHREADSUPPORT);
  // Port base 0 leaves the choice to the session. The pair it picks must still obey the usual rule
  // of an even RTP port with RTCP directly above it, as the next checks confirm.
  auto transmission = loopbackTransmission(0);
  ASSERT_EQ(session.Create(fastSessionParams(), &transmission), 0);
  EXPECT_EQ(rtpPortOf(session) % 2, 0);
  EXPECT_EQ(rtcpPortOf(session), rtpPortOf(session) + 1);
  // A live session must not be created over itself, since its open sockets and source table would
  // be replaced underneath it. It answers with an error instead.
  EXPECT_EQ(session.Create(fastSessionParams(), &transmission), ERR_RTP_SESSION_ALREADYCREATED);
}

// Calls that return a status must report that the session was not created, and calls that return a
// pointer must give null. Those without a result pass simply by returning, so a crash is what
// would fail them.
TEST(RtpSessionCreate, CallsOnUncreatedSessionFailWithoutHarm) {
  RTPSession session;
  const uint8_t payload[4] = {};
  EXPECT_EQ(session.SendPacket(payload, sizeof payload, 96, false, 1), ERR_RTP_SESSION_NOTCREATED);
  EXPECT_EQ(session.Poll(), ERR_RTP_SESSION_NOTCREATED);
  EXPECT_EQ(session.WaitForIncomingData(RTPTime(0.01)), ERR_RTP_SESSION_NOTCREATED);
  EXPECT_EQ(session.AddDestination(RTPIPv4Address(kLoopback, 5004)), ERR_RTP_SESSION_NOTCREATED);
  // The address lies in the multicast range, so the expected error is about the missing Create and
  // not about a bad group.
  EXPECT_EQ(session.JoinMulticastGroup(RTPIPv4Address(0xEFC00001, 5004)), ERR_RTP_SESSION_NOTCREATED);
  EXPECT_EQ(session.GetTransmissionInfo(), nullptr);
  session.ClearDestinations();
  session.BYEDestroy(RTPTime(1.0), nullptr, 0);
  EXPECT_FALSE(session.GotoFirstSourceWithData());
  EXPECT_EQ(session.GetNextPacket(), nullptr);
}

// A sender and a receiver session on loopback.
class SessionPair : public ::testing::Test {
 protected:
  // The receiver binds first, so its port is ready before anything is sent to it. It gets no
  // destination here, which means its own reports go nowhere unless a test adds one. The sender
  // gets a fixed CNAME so that a test can recognise it in the source description.
  void SetUp() override {
    receiverPort_ = pickFreePortPair();
    auto receiverTransmission = loopbackTransmission(receiverPort_);
    ASSERT_EQ(receiver_.Create(fastSessionParams(), &receiverTransmission), 0);
    auto senderParams = fastSessionParams();
    senderParams.SetCNAME("sender@test");
    auto senderTransmission = loopbackTransmission(0);
    ASSERT_EQ(sender_.Create(senderParams, &senderTransmission), 0);
    ASSERT_EQ(sender_.AddDestination(RTPIPv4Address(kLoopback, receiverPort_)), 0);
  }

  // Sends in small groups so that the 32 KiB socket buffers never overflow.
  void sendAndReceive(size_t count, size_t payloadBytes, bool marker = false) {
    // A failed ASSERT in this helper leaves the helper but not the test that called it. Callers
    // that index into the recorded packets therefore check the count again themselves.
    std::vector<uint8_t> payload(payloadBytes);
    // Counting from the present size lets a test call this more than once, because the recorded
    // packets stay in the list between calls.
    const size_t before = receiver_.packets.size();
    for (size_t i = 0; i < count; ++i) {
      // Byte k of packet i is i + k modulo 256, so each payload shows which packet it belongs to.
      // Packet 2 with five bytes holds 2, 3, 4, 5, 6.
      std::iota(payload.begin(), payload.end(), static_cast<uint8_t>(i));
      ASSERT_EQ(sender_.SendPacket(payload.data(), payload.size(), 97, marker, 48), 0);
      // The receiver reads after packets 7, 15, 23 and so on. The result is not checked here
      // because the wait below decides whether everything arrived.
      if (i % 8 == 7) receiver_.Poll();
    }
    ASSERT_TRUE(pollUntil({&receiver_}, [&] { return receiver_.packets.size() >= before + count; }, 2s))
        << receiver_.packets.size() - before << " of " << count;
  }

  uint16_t receiverPort_ = 0;
  RecordingSession receiver_;
  RecordingSession sender_;
};

TEST_F(SessionPair, PacketsArriveWithHeaderFieldsPayloadAndSender) {
  // The two clock readings bracket the whole exchange, so each receive time must lie between them.
  // They have to come from RTPTime, the clock that stamps the packets.
  const RTPTime beforeSend = RTPTime::CurrentTime();
  sendAndReceive(40, 288, true);
  const RTPTime afterReceive = RTPTime::CurrentTime();
  // The loop below checks as many packets as there are, so a short list would pass unnoticed
  // without this stop.
  ASSERT_EQ(receiver_.packets.size(), 40u);
  // The sender chooses its own starting sequence number and timestamp, so later packets are
  // compared with the first one and not with fixed values.
  const auto& first = receiver_.packets.front();
  for (size_t i = 0; i < receiver_.packets.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& packet = receiver_.packets[i];
    EXPECT_EQ(packet.payloadType, 97);
    EXPECT_TRUE(packet.marker);
    EXPECT_EQ(packet.ssrc, sender_.GetLocalSSRC());
    // The cast keeps the expectation right when the 16-bit number wraps: with a start of 65530,
    // packet 10 is expected to carry 4.
    EXPECT_EQ(packet.sequenceNumber, static_cast<uint16_t>(first.sequenceNumber + i));
    EXPECT_EQ(packet.timestamp, first.timestamp + 48 * i);
    ASSERT_EQ(packet.payload.size(), 288u);
    EXPECT_EQ(packet.payload[0], static_cast<uint8_t>(i));
    // The last byte proves that the payload came through whole. For packet 0 it is 287 - 256 = 31.
    EXPECT_EQ(packet.payload[287], static_cast<uint8_t>(i + 287));
    EXPECT_EQ(packet.senderIp, kLoopback);
    EXPECT_EQ(packet.senderPort, rtpPortOf(sender_));
    // Stamped when read from the socket, on the session clock.
    EXPECT_GE(packet.receiveTime.GetDouble(), beforeSend.GetDouble());
    EXPECT_LE(packet.receiveTime.GetDouble(), afterReceive.GetDouble());
  }
  // Forty packets from one SSRC must announce the source once. The stop also protects the access
  // to the first event on the next line.
  ASSERT_EQ(receiver_.countEvents("new"), 1u);
  EXPECT_EQ(receiver_.events[0].ssrc, sender_.GetLocalSSRC());
}

TEST_F(SessionPair, DataAccessDrainsQueuedPacketsOnce) {
  sendAndReceive(12, 16);
  // Walking the sources happens between BeginDataAccess and EndDataAccess, and no Poll may come in
  // between, since polling can add or remove the sources being walked.
  receiver_.BeginDataAccess();
  size_t drained = 0;
  if (receiver_.GotoFirstSourceWithData()) {
    do {
      // The outer loop goes from source to source, the inner one empties the queue of the current
      // source until it gets null. A packet taken out belongs to the caller, who must hand it back
      // through DeletePacket.
      while (RTPPacket* packet = receiver_.GetNextPacket()) {
        EXPECT_EQ(packet->GetPayloadLength(), 16u);
        receiver_.DeletePacket(packet);
        ++drained;
      }
    } while (receiver_.GotoNextSourceWithData());
  }
  receiver_.EndDataAccess();
  EXPECT_EQ(drained, 12u);
  EXPECT_FALSE(receiver_.GotoFirstSourceWithData());
  // Recycled packets carry the next ones correctly.
  sendAndReceive(3, 5);
  // The last of three packets has index 2, so its five bytes count up from 2. Leftovers of the
  // earlier 16-byte packets would show up here as a wrong length or wrong values.
  EXPECT_EQ(receiver_.packets.back().payload, (std::vector<uint8_t>{2, 3, 4, 5, 6}));
}

TEST_F(SessionPair, SenderReportGivesCnameAndRtcpAddress) {
  sendAndReceive(4, 8);
  // Both sessions have to be polled: the sender's Poll sends its reports when they are due, and
  // the receiver's Poll reads them. The lambda checks for null first because the source may not be
  // in the table.
  ASSERT_TRUE(pollUntil({&receiver_, &sender_}, [&] {
    RTPSourceData* source = receiver_.GetSourceInfo(sender_.GetLocalSSRC());
    return source && source->SR_HasInfo() && source->SDES_GetCNAME(nullptr);
  }, 3s));
  // The source is looked up again instead of being carried out of the lambda, because a pointer
  // into the table is good only until a poll removes the source.
  RTPSourceData* source = receiver_.GetSourceInfo(sender_.GetLocalSSRC());
  size_t cnameLength = 0;
  const uint8_t* cname = source->SDES_GetCNAME(&cnameLength);
  // The CNAME is a run of bytes with a separate length, so the string is built from both and does
  // not rely on a terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cname), cnameLength), "sender@test");
  EXPECT_EQ(source->SR_GetPacketCount(), 4u);
  // The byte count of a sender report covers payload without headers: 4 packets of 8 bytes make
  // 32.
  EXPECT_EQ(source->SR_GetByteCount(), 32u);
  const auto* rtcpAddress = static_cast<const RTPIPv4Address*>(source->GetRTCPDataAddress());
  ASSERT_NE(rtcpAddress, nullptr);
  // The address learned from the report must be the sender's RTCP port, not the RTP port its media
  // comes from, so the two addresses of a source are kept apart.
  EXPECT_EQ(rtcpAddress->GetPort(), rtcpPortOf(sender_));
}

TEST_F(SessionPair, ReceiverReportMakesReceiverKnownToSender) {
  // Without this destination the receiver would hear the sender but send its reports nowhere, and
  // the sender would not learn of it.
  ASSERT_EQ(receiver_.AddDestination(RTPIPv4Address(kLoopback, rtpPortOf(sender_))), 0);
  sendAndReceive(4, 8);
  ASSERT_TRUE(pollUntil({&receiver_, &sender_}, [&] { return sender_.countEvents("new") > 0; }, 3s));
  const auto& event = sender_.events.front();
  EXPECT_EQ(event.ssrc, receiver_.GetLocalSSRC());
  EXPECT_FALSE(event.hasRtpAddress);  // heard by RTCP only
  EXPECT_EQ(event.ip, kLoopback);
  EXPECT_EQ(event.port, rtcpPortOf(receiver_));
}

TEST_F(SessionPair, ByeGivesByeThenOneRemovalAndNoTimeout) {
  sendAndReceive(3, 8);
  const char reason[] = "done";
  // The length 4 leaves out the terminating zero of the array, since a BYE reason travels with its
  // own length. The first argument limits how long the call may spend on getting the BYE out.
  sender_.BYEDestroy(RTPTime(1.0), reason, 4);
  EXPECT_FALSE(sender_.IsActive());
  ASSERT_TRUE(pollUntil({&receiver_}, [&] { return receiver_.countEvents("remove") > 0; }, 3s));
  // Polling goes on after the removal so that a second removal or a late time-out has the chance
  // to appear. The exact comparison below would then fail.
  pollFor({&receiver_}, 300ms);
  std::vector<std::string> kinds;
  for (const auto& event : receiver_.events) kinds.push_back(event.kind);
  // A BYE does not remove the source at once. It is announced, kept for a while so that packets
  // still under way find it, then reported as expired and removed.
  EXPECT_EQ(kinds, (std::vector<std::string>{"new", "bye", "bye-timeout", "remove"}));
  EXPECT_TRUE(receiver_.events.back().receivedBye);
}

TEST_F(SessionPair, SilentSourceIsRemovedOnceAfterTimeout) {
  sendAndReceive(3, 8);
  // Destroy closes the sender without telling anyone, so the receiver can notice the loss just by
  // the silence that follows.
  sender_.Destroy();  // gone without BYE
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pollUntil({&receiver_}, [&] { return receiver_.countEvents("remove") > 0; }, 5s));
  // Not before the silent time-out of several report intervals.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The extra time shows that the removed source is not timed out or removed again by later polls.
  pollFor({&receiver_}, 400ms);
  std::vector<std::string> kinds;
  for (const auto& event : receiver_.events) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"new", "timeout", "remove"}));
  EXPECT_FALSE(receiver_.events.back().receivedBye);
  EXPECT_EQ(receiver_.GetSourceCount(), 0u);
}

TEST_F(SessionPair, OversizedPacketIsRefused) {
  // The payload alone is 16384 bytes, so the 12-byte RTP header puts the packet over that size and
  // it is refused. Taking 12 bytes off leaves 16372, which with the header makes exactly 16384 and
  // must pass.
  std::vector<uint8_t> payload(4096 * 2 * 2);
  EXPECT_EQ(sender_.SendPacket(payload.data(), payload.size(), 96, false, 1), ERR_RTP_PACKET_TOOBIG);
  EXPECT_EQ(sender_.SendPacket(payload.data(), payload.size() - 12, 96, false, 1), 0);
}

TEST_F(SessionPair, WaitReportsDataOnlyWhenThereIsSome) {
  // Starting from true shows that the call really writes false when nothing came. A wait that runs
  // out is not an error, so the result is 0 and the flag alone tells the two outcomes apart.
  bool available = true;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(receiver_.WaitForIncomingData(RTPTime(0.05), &available), 0);
  EXPECT_FALSE(available);
  // The bound is a little below the 50 ms asked for, to allow for coarse timers, yet high enough
  // to catch a wait that returns at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  const uint8_t payload[4] = {};
  ASSERT_EQ(sender_.SendPacket(payload, sizeof payload, 96, false, 1), 0);
  // The receiver has not been polled, so the datagram is still in its socket, or about to arrive
  // there, and must end the wait.
  ASSERT_EQ(receiver_.WaitForIncomingData(RTPTime(1.0), &available), 0);
  EXPECT_TRUE(available);
}

TEST_F(SessionPair, OwnPacketsDoNotComeBack) {
  // The sender also sends to itself: its own SSRC must not come back as a source.
  ASSERT_EQ(sender_.AddDestination(RTPIPv4Address(kLoopback, rtpPortOf(sender_))), 0);
  sendAndReceive(4, 8);
  // The helper polls the receiver alone. The sender has to be polled here to read its looped
  // packets at all, otherwise the checks below would pass without testing anything.
  pollFor({&sender_}, 100ms);
  EXPECT_TRUE(sender_.packets.empty());
  EXPECT_EQ(sender_.GetSourceInfo(sender_.GetLocalSSRC()), nullptr);
}

// A session may be destroyed from inside any of its callbacks: what follows
// in the session must not touch the sources it freed.
class DestroyingSession : public RecordingSession {
 public:
  explicit DestroyingSession(std::string destroyOn) : destroyOn_(std::move(destroyOn)) {}

 protected:
  // In each override the base class records the event first, because it reads the source, and the
  // Destroy that may follow frees that source. Turning the two round would read freed memory.
  void OnRemoveSource(RTPSourceData* source) override {
    RecordingSession::OnRemoveSource(source);
    destroyIf("remove");
  }
  void OnBYEPacket(RTPSourceData* source) override {
    RecordingSession::OnBYEPacket(source);
    destroyIf("bye");
  }
  void OnTimeout(RTPSourceData* source) override {
    RecordingSession::OnTimeout(source);
    destroyIf("timeout");
  }
  void OnBYETimeout(RTPSourceData* source) override {
    RecordingSession::OnBYETimeout(source);
    destroyIf("bye-timeout");
  }

 private:
  // Destroy runs here while Poll is still on the stack. After it returns, neither the overrides
  // nor the code that called them may use the source pointer.
  void destroyIf(const char* kind) {
    if (destroyOn_ == kind) Destroy();
  }
  std::string destroyOn_;
};

// The flag picks how the sender leaves, since that decides which callbacks can happen: a silent
// exit leads to a time-out, a BYE to the two BYE callbacks.
struct DestroyCase {
  std::string callback;
  bool senderSaysBye;
};

// GoogleTest finds this overload through the argument's namespace and prints the callback name
// instead of the raw bytes of the struct.
void PrintTo(const DestroyCase& c, std::ostream* out) { *out << c.callback; }

class DestroyedInCallback : public ::testing::TestWithParam<DestroyCase> {};

TEST_P(DestroyedInCallback, SessionEndsCleanly) {
  const DestroyCase& c = GetParam();
  DestroyingSession receiver(c.callback);
  const uint16_t port = pickFreePortPair();
  auto receiverTransmission = loopbackTransmission(port);
  ASSERT_EQ(receiver.Create(fastSessionParams(), &receiverTransmission), 0);
  RecordingSession sender;
  auto senderTransmission = loopbackTransmission(0);
  ASSERT_EQ(sender.Create(fastSessionParams(), &senderTransmission), 0);
  ASSERT_EQ(sender.AddDestination(RTPIPv4Address(kLoopback, port)), 0);
  const uint8_t payload[8] = {};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sender.SendPacket(payload, sizeof payload, 96, false, 2), 0);
  // All three packets must be in before the sender goes, so that the receiver knows the source and
  // has something to time out or say goodbye to.
  ASSERT_TRUE(pollUntil({&receiver}, [&] { return receiver.packets.size() == 3; }, 2s));
  if (c.senderSaysBye) {
    sender.BYEDestroy(RTPTime(1.0), nullptr, 0);
  } else {
    sender.Destroy();
  }
  // Nothing in the test destroys the receiver, so it can become inactive only through the callback
  // under test.
  ASSERT_TRUE(pollUntil({&receiver}, [&] { return !receiver.IsActive(); }, 5s));
  ASSERT_FALSE(receiver.events.empty());
  // The chosen callback must also be the last one. If Destroy reported the sources it frees, the
  // time-out case would end with a removal instead.
  EXPECT_EQ(receiver.events.back().kind, c.callback);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, DestroyedInCallback,
                         ::testing::Values(DestroyCase{"timeout", false}, DestroyCase{"remove", false},
                                           DestroyCase{"bye", true}, DestroyCase{"bye-timeout", true}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in test
                           // names, so the hyphen goes and bye-timeout becomes byetimeout.
                           std::string name = info.param.callback;
                           std::erase(name, '-');
                           return name;
                         });

// The reception statistics of RFC 3550 appendix A.1 and A.3 over sequences
// that cross the wrap, repeat, reorder and jump: the extended highest
// sequence number and the cumulative loss that RTCP reports carry. The
// source is validated by the first two packets in sequence, so counting
// starts at the second one.
struct SequenceCase {
  const char* name;
  std::vector<uint16_t> sequences;
  // Completed wraps times 65536 plus the 16-bit number: after 65535 the number 1 counts as 65536 +
  // 1 = 65537.
  uint32_t extendedHighest;
  int32_t lost;  // negative with duplicates, as the RFC counts
};

void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

class SequenceStatistics : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceStatistics, GiveTheExtendedHighestAndTheLoss) {
  const SequenceCase& c = GetParam();
  RecordingSession receiver;
  const uint16_t port = pickFreePortPair();
  auto transmission = loopbackTransmission(port);
  ASSERT_EQ(receiver.Create(fastSessionParams(), &transmission), 0);
  RawSender raw;
  // Raw datagrams give full control over the numbers, which a sending session would hand out in
  // order by itself.
  for (uint16_t sequence : c.sequences) raw.send(port, rtpDatagram(sequence, sequence * 48u, 0xABCD, 12));
  // Duplicates and late packets are delivered too, so the count to wait for is the full length of
  // the sequence.
  ASSERT_TRUE(pollUntil({&receiver}, [&] { return receiver.packets.size() == c.sequences.size(); }, 2s));
  for (size_t i = 0; i < c.sequences.size(); ++i) EXPECT_EQ(receiver.packets[i].sequenceNumber, c.sequences[i]);
  EXPECT_EQ(receiver.packets.back().extendedSequenceNumber, c.extendedHighest);
  const RTPSourceData* source = receiver.GetSourceInfo(0xABCD);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->INF_GetExtendedHighestSequenceNumber(), c.extendedHighest);
  EXPECT_EQ(source->INF_GetNumPacketsLost(), c.lost);
}

// Loss is the expected number less the received number, counted from the second packet. For 7, 8,
// 12, 13 the range 8 to 13 expects 6 and 3 came, so 3 are lost. For 10, 11, 11, 12 two are
// expected and three came, giving -1. A jump confirmed by its successor restarts the count: 5001
// and 5002 are two of two. The lone 5000 leaves the highest at 3 but counts as received, so 2 are
// expected, 3 came, and the loss is -1.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SequenceStatistics,
    ::testing::Values(SequenceCase{"WrapInOrder", {65534, 65535, 0, 1}, 65537, 0},
                      SequenceCase{"Duplicate", {10, 11, 11, 12}, 12, -1},
                      SequenceCase{"DuplicateAtTheWrap", {65534, 65535, 65535, 0, 1}, 65537, -1},
                      SequenceCase{"ReorderedWithinTheWindow", {100, 101, 103, 102, 104}, 104, 0},
                      SequenceCase{"ReorderedAcrossTheWrap", {65533, 65534, 0, 65535, 1}, 65537, 0},
                      SequenceCase{"Gap", {7, 8, 12, 13}, 13, 3},
                      SequenceCase{"LargeJumpTakenTwice", {1, 2, 5000, 5001, 5002}, 5002, 0},
                      SequenceCase{"LargeJumpOnce", {1, 2, 5000, 3}, 3, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtpSessionReceive, ProbationDiscardWaitsForTwoInSequence) {
  RecordingSession receiver;
  const uint16_t port = pickFreePortPair();
  auto params = fastSessionParams();
  params.SetProbationType(RTPSources::ProbationDiscard);
  auto transmission = loopbackTransmission(port);
  ASSERT_EQ(receiver.Create(params, &transmission), 0);
  RawSender raw;
  // Four packets, 100 to 103, go out, and the first is given up to probation. That leaves 101, 102
  // and 103 to be delivered.
  for (uint16_t sequence = 100; sequence < 104; ++sequence) raw.send(port, rtpDatagram(sequence, 0, 0x77, 4));
  ASSERT_TRUE(pollUntil({&receiver}, [&] { return receiver.packets.size() >= 3; }, 2s));
  // The wait above ends at three packets, so a wrongly delivered fourth could still be on its way.
  // This gives it time to show.
  pollFor({&receiver}, 50ms);
  // The second packet in sequence validates the source and is the first delivered.
  ASSERT_EQ(receiver.packets.size(), 3u);
  EXPECT_EQ(receiver.packets[0].sequenceNumber, 101);
}

// Every hostile datagram of this table goes to the RTP and the RTCP port of a
// live session; none may crash it, and a good packet still gets through.
TEST(RtpSessionReceive, HostileDatagramsAreDroppedOnLiveSockets) {
  RecordingSession receiver;
  const uint16_t port = pickFreePortPair();
  auto transmission = loopbackTransmission(port);
  ASSERT_EQ(receiver.Create(fastSessionParams(), &transmission), 0);
  const std::vector<std::vector<uint8_t>> hostile = {
      {},                                                                  // zero length
      {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0},                               // truncated header
      {0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},                            // version 1
      {0x8F, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2},                // CSRC count past end
      {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0xFF, 0xFF},    // extension past end
      {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 0xFF},             // padding past end
      {0x81, 201, 0, 7, 0, 0, 0, 1},                                       // RTCP length that lies
      {0x81, 203, 0, 1, 0, 0, 0, 1, 0x80, 202},                           // trailing bytes
  };
  RawSender raw;
  // Sending each datagram to both ports takes it through the RTP and the RTCP parser, so one table
  // covers both.
  for (const auto& datagram : hostile) {
    raw.send(port, datagram);
    raw.send(static_cast<uint16_t>(port + 1), datagram);
  }
  // The good packet goes last, so its arrival shows that the session still works after the bad
  // ones.
  raw.send(port, rtpDatagram(7, 0, 0x1234, 4));
  ASSERT_TRUE(pollUntil({&receiver}, [&] { return receiver.packets.size() == 1; }, 2s));
  pollFor({&receiver}, 50ms);
  EXPECT_EQ(receiver.packets.size(), 1u);
  // Each datagram must be counted once per port: 8 rows make 16 drops. The zero-length one counts
  // as well, so an empty read must not be taken for an empty socket.
  EXPECT_EQ(receiver.GetDroppedDatagramCount(), 2 * hostile.size());
  // The one source is that of the good packet. No refused datagram may leave a source behind for
  // the SSRC it claims.
  EXPECT_EQ(receiver.GetSourceCount(), 1u);
}

TEST(RtpSessionMultiplexed, RtpAndRtcpShareOnePort) {
  RecordingSession receiver, sender;
  const uint16_t port = pickFreePortPair();
  auto receiverTransmission = loopbackTransmission(port);
  // Both sides need the setting. The receiver then expects reports on its RTP port, and the sender
  // must send them there and not to the port above.
  receiverTransmission.SetRTCPMultiplexing(true);
  ASSERT_EQ(receiver.Create(fastSessionParams(), &receiverTransmission), 0);
  auto senderTransmission = loopbackTransmission(0);
  senderTransmission.SetRTCPMultiplexing(true);
  ASSERT_EQ(sender.Create(fastSessionParams(), &senderTransmission), 0);
  ASSERT_EQ(sender.AddDestination(RTPIPv4Address(kLoopback, port)), 0);
  const uint8_t payload[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(sender.SendPacket(payload, sizeof payload, 96, false, 1), 0);
  ASSERT_TRUE(pollUntil({&receiver, &sender}, [&] {
    RTPSourceData* source = receiver.GetSourceInfo(sender.GetLocalSSRC());
    return receiver.packets.size() == 1 && source && source->SR_HasInfo();
  }, 3s));
  EXPECT_EQ(rtcpPortOf(receiver), port);
  // No drops means that the shared socket told RTP from RTCP correctly, since a report read as
  // media, or the reverse, would not have parsed.
  EXPECT_EQ(receiver.GetDroppedDatagramCount(), 0u);
}

// Failure gives -1, which is below any size the test expects, so a bad descriptor fails the
// comparison instead of passing.
int socketBuffer(int socket, int option) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  return getsockopt(socket, SOL_SOCKET, option, &bytes, &length) == 0 ? bytes : -1;
}

// Receive buffers never end below the system's default, whatever is asked;
// larger ones are granted as asked, and send buffers stay as they are.
TEST(SessionSockets, ReceiveBuffersKeepAtLeastTheSystemDefault) {
  // The limits come from the running system because they differ between machines. Where they
  // cannot be read the test is skipped, as there is nothing to compare with.
  std::ifstream file("/proc/sys/net/core/rmem_default");
  int systemDefault = 0;
  if (!(file >> systemDefault) || systemDefault <= 0) GTEST_SKIP() << "no net.core.rmem_default";
  struct Case {
    int asked;
    int leastReceive;
  };
  std::ifstream maxFile("/proc/sys/net/core/rmem_max");
  int systemMax = 0;
  if (!(maxFile >> systemMax) || systemMax <= 0) GTEST_SKIP() << "no net.core.rmem_max";
  // The kernel books twice what is asked (socket(7)), up to twice rmem_max.
  auto granted = [&](int asked) { return std::max(systemDefault, 2 * std::min(asked, systemMax)); };
  // This request is below the default in itself but above it once doubled. With a default and
  // maximum of 212992 it is 110592, which the kernel books as 221184, so it must be granted and
  // not replaced by the default.
  const int justAboveHalf = systemDefault / 2 + 4096;
  const Case cases[] = {{kDefaultSocketBufferBytes, systemDefault}, {1, systemDefault},
                        {justAboveHalf, granted(justAboveHalf)},
                        {systemDefault + 4096, std::min(2 * (systemDefault + 4096), 2 * systemDefault)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    RTPSession session;
    auto transmission = loopbackTransmission(0);
    transmission.SetRTPReceiveBuffer(c.asked);
    transmission.SetRTCPReceiveBuffer(c.asked);
    ASSERT_EQ(session.Create(fastSessionParams(), &transmission), 0);
    RTPTransmissionInfo* info = session.GetTransmissionInfo();
    ASSERT_NE(info, nullptr);
    const auto* udp = static_cast<RTPUDPv4TransmissionInfo*>(info);
    for (int socket : {udp->GetRTPSocket(), udp->GetRTCPSocket()}) {
      // A lower bound is used because the kernel may book more than was asked. The send buffer
      // below is compared exactly: it was left alone, so it shows twice the library's own size.
      EXPECT_GE(socketBuffer(socket, SO_RCVBUF), c.leastReceive);
      EXPECT_EQ(socketBuffer(socket, SO_SNDBUF), 2 * kDefaultSocketBufferBytes);
    }
    // The information object belongs to the session that made it, so it goes back through that
    // session while it is alive. The sockets in it remain the session's and are not closed here.
    session.DeleteTransmissionInfo(info);
  }
}

}  // namespace
}  // namespace vornix::rtp
