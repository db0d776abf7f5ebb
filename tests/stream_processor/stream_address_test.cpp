/*
 * Checks how parseStreamAddress turns a channel number, dotted address or host name into an
 * address, a livewire flag and a deferred log line. Each table row runs with and without a label,
 * because the label may change only what is reported, not the result. The separate failure tests
 * cover what the table leaves out: the direct error line, the cleared outputs and the effect of
 * the log level.
 */
#include "stream_processor/stream_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../core/log_capture.h"

namespace vornix {
namespace {

struct AddressCase {
  const char* text;
  // 0 when the text was accepted, 1 when it could not be resolved.
  int result;
  const char* address;  // dotted
  bool livewire;
  const char* deferredLine;  // with the label "ENV RTP source"; null = none
};

// Test names in listings show the case, not its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class StreamAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(StreamAddressTest, ParsesChannelsAddressesAndNames) {
  const AddressCase& c = GetParam();
  test::LogCapture log;
  for (const bool labelled : {false, true}) {
    SCOPED_TRACE(labelled ? "labelled" : "unlabelled");
    // Both outputs start at values the row does not expect, so a parser that leaves them untouched
    // fails.
    std::uint32_t address = 0xFFFFFFFFu;
    bool livewire = !c.livewire;
    std::vector<std::string> lines;
    const int result = parseStreamAddress(c.text, address, livewire, labelled ? "ENV RTP source" : nullptr, lines);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dottedAddress(address), c.address);
    EXPECT_EQ(livewire, c.livewire);
    if (labelled && c.deferredLine != nullptr) {
      // Stops here on a wrong count, before lines[0] is read.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.deferredLine);
    } else {
      // Covers unlabelled calls, and also labelled ones that fail or name no source.
      EXPECT_TRUE(lines.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StreamAddressTest,
    ::testing::Values(
        AddressCase{"", 0, "0.0.0.0", false, nullptr},
        AddressCase{"0", 0, "0.0.0.0", false, nullptr},
        AddressCase{"1", 0, "239.192.0.1", true, "ENV RTP source 239.192.0.1 (LW channel 1)"},
        AddressCase{"256", 0, "239.192.1.0", true, "ENV RTP source 239.192.1.0 (LW channel 256)"},
        AddressCase{"1000", 0, "239.192.3.232", true, "ENV RTP source 239.192.3.232 (LW channel 1000)"},
        AddressCase{"2000", 0, "239.192.7.208", true, "ENV RTP source 239.192.7.208 (LW channel 2000)"},
        AddressCase{"65535", 0, "239.192.255.255", true, "ENV RTP source 239.192.255.255 (LW channel 65535)"},
        // A plain number is a channel, never a numeric address; the sum wraps.
        AddressCase{"3232235777", 0, "176.104.1.1", true, "ENV RTP source 176.104.1.1 (LW channel 3232235777)"},
        AddressCase{"239.192.3.232", 0, "239.192.3.232", false, "ENV RTP source (IP) 239.192.3.232"},
        AddressCase{"127.0.0.1", 0, "127.0.0.1", false, "ENV RTP source (IP) 127.0.0.1"},
        AddressCase{"10.1", 0, "10.0.0.1", false, "ENV RTP source (IP) 10.0.0.1"},
        AddressCase{"localhost", 0, "127.0.0.1", false, "ENV RTP source (hostname) localhost = 127.0.0.1"},
        AddressCase{"12abc.invalid", 1, "0.0.0.0", false, nullptr},
        AddressCase{"no-such-host.invalid", 1, "0.0.0.0", false, nullptr},
        AddressCase{"1.2.3.4.5.6", 1, "0.0.0.0", false, nullptr}));

TEST(StreamAddressFailureTest, OnlyALabelledFailureLogsAndOutputsAreCleared) {
  test::LogCapture log;
  // Non-zero and true beforehand, so the clearing on failure is visible.
  std::uint32_t address = 1234;
  bool livewire = true;
  std::vector<std::string> lines;
  EXPECT_EQ(parseStreamAddress("bad.host.invalid", address, livewire, nullptr, lines), 1);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(address, 0u);
  EXPECT_FALSE(livewire);

  EXPECT_EQ(parseStreamAddress("bad.host.invalid", address, livewire, "ENV RTP dest", lines), 1);
  EXPECT_TRUE(log.contains("ERROR ENV RTP dest 'bad.host.invalid' is invalid"));
  // The error went straight to the log; the deferred list is for successes.
  EXPECT_TRUE(lines.empty());
}

// Even with a label the error line is filtered out, but the return value still tells of the
// failure.
TEST(StreamAddressFailureTest, FailureStaysSilentWhenTheLoggerExcludesErrors) {
  test::LogCapture log(LogLevel::FATAL);
  std::uint32_t address = 0;
  bool livewire = false;
  std::vector<std::string> lines;
  EXPECT_EQ(parseStreamAddress("bad.host.invalid", address, livewire, "ENV RTP dest", lines), 1);
  EXPECT_TRUE(log.text().empty());
}

}  // namespace
}  // namespace vornix
