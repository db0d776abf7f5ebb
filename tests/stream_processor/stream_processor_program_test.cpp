// The stream-processor program as a child process: command line and
// environment, help and version, the Livewire step and the settings lines.
// Runs that reach the mode object end through a refused channel count (-c 1)
// so no RTP socket is opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "program_run.h"

namespace vornix {
namespace {

using test::hasLine;
using test::logLines;
using test::ProgramResult;
using test::ProgramRun;

constexpr const char* kProgram = STREAM_PROCESSOR_PATH;
constexpr const char* kVersionLine = "TOLVEX VORNIX.ZQ Version 1.0.0 stand-in";

// Puts the program path in front of the options as argument zero. Environment entries are whole
// NAME=value texts.
ProgramResult runStreamProcessor(std::vector<std::string> options, std::vector<std::string> environment = {}) {
  ProgramRun run;
  run.arguments = {kProgram};
  run.arguments.insert(run.arguments.end(), options.begin(), options.end());
  run.environment = std::move(environment);
  return test::runProgram(run);
}

// ---- rejected values: status 1 and the exact report -----------------------

struct RejectCase {
  // Doubles as the suffix of the generated test name, so it must be unique within the suite and
  // hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> environment;
  const char* report;  // a whole line of standard error; null = nothing at all
};

// Test names in listings show the case, not its bytes.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectedStartTest : public ::testing::TestWithParam<RejectCase> {};

// A refused start has to leave standard output empty and must not reach the version line, which an
// accepted start logs before its settings.
TEST_P(RejectedStartTest, EndsWithStatusOne) {
  const RejectCase& c = GetParam();
  const ProgramResult result = runStreamProcessor(c.options, c.environment);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_TRUE(result.out.empty());
  if (c.report != nullptr) {
    EXPECT_TRUE(hasLine(result.err, c.report)) << result.err;
  } else {
    EXPECT_EQ(result.err, "");
  }
  // Nothing gets as far as the version line.
  EXPECT_FALSE(hasLine(result.err, std::string("INFO  ") + kVersionLine));
}

INSTANTIATE_TEST_SUITE_P(
    Options, RejectedStartTest,
    ::testing::Values(
        RejectCase{"unknownOption", {"-x"}, {}, " option x is unknown"},
        RejectCase{"missingArgument", {"-p"}, {}, " option p is unknown"},
        RejectCase{"testNumberRequired", {"-T"}, {}, " option T is unknown"},
        RejectCase{"parameterWithoutEquals", {"-a", "gain"}, {}, " option a needs key=value format"},
        RejectCase{"metadataWithoutEquals", {"-m", "title"}, {}, " option m needs key=value format"},
        RejectCase{"inputBindChannel", {"-B", "1000"}, {}, "ERROR Bad parameter -B 1000"},
        RejectCase{"outputBindChannel", {"-G", "7"}, {}, "ERROR Bad parameter -G 7"},
        RejectCase{"inputBindUnknownHost", {"-B", "no.such.host.invalid"}, {},
                   "ERROR Bad parameter -B no.such.host.invalid"},
        RejectCase{"sourceUnknownHost", {"-i", "no.such.host.invalid"}, {},
                   "ERROR Bad parameter -i no.such.host.invalid"},
        RejectCase{"destinationUnknownHost", {"-I", "no.such.host.invalid"}, {},
                   "ERROR Bad parameter -I no.such.host.invalid"},
        RejectCase{"unknownFormat", {"-F", "S17_BE"}, {}, "ERROR Invalid Sample Format S17_BE"},
        RejectCase{"envUnknownFormat", {}, {"RTP_SAMPLE_FORMAT=nope"}, "ERROR Invalid Sample Format nope"},
        RejectCase{"envInputBindChannel", {}, {"RTP_BIND_IP=1000"}, nullptr},
        RejectCase{"envOutputBindChannel", {}, {"RTP_OUT_BIND_IP=1000"}, nullptr},
        RejectCase{"envSourceUnknownHost", {}, {"RTP_SRC_IP=no.such.host.invalid"},
                   "ERROR ENV RTP source 'no.such.host.invalid' is invalid"},
        RejectCase{"envDestinationUnknownHost", {}, {"RTP_DEST_IP=no.such.host.invalid"},
                   "ERROR ENV RTP dest 'no.such.host.invalid' is invalid"},
        RejectCase{"envBindUnknownHost", {}, {"RTP_BIND_IP=no.such.host.invalid"},
                   "ERROR ENV RTP bind IP 'no.such.host.invalid' is invalid"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// ---- help and version -----------------------------------------------------

TEST(StreamHelpTest, VersionGoesToStandardOutput) {
  const ProgramResult result = runStreamProcessor({"-V"});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, std::string(kVersionLine) + "\n");
}

// Options are read from left to right and -h prints at once, so the defaults shown are the values
// set by the environment and by the options before it: -p 6000 shows up in the text, while the
// destination port line keeps 5004.
TEST(StreamHelpTest, HelpShowsTheSettingsAsTheyStandWhenMet) {
  // -P after -h is not read any more.
  const ProgramResult result = runStreamProcessor({"-p", "6000", "-I", "2000", "-j", "0", "-h", "-P", "7000"},
                                                  {"RTP_FRAMES=48", "PROC_VERB=-vv", "STATE_DIR=/tmp/x"});
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.exitStatus, 0);
  const std::vector<std::string> lines = logLines(result.out);
  // The indexes below are fixed positions in the text, so a line added or removed shifts those
  // after it. This size check must come first, because reading past the end of the vector is
  // undefined.
  ASSERT_EQ(lines.size(), 64u) << result.out;
  const std::string program = kProgram;
  EXPECT_EQ(lines[0], kVersionLine);
  EXPECT_EQ(lines[1], program + " [-v] [-i srcip] [-p srcport] [-I dstip] [-P dstport] [-j json_port]");
  EXPECT_EQ(lines[2], "  -v: increase verbose level (default PROC_VERB=-vv)");
  EXPECT_EQ(lines[4], "  -p port      : UDP listening port (default: RTP_SRC_PORT=6000)");
  // A channel number is shown as its multicast address, with the channel's high and low bytes as
  // the last two parts: 2000 = 7 * 256 + 208 gives 239.192.7.208.
  EXPECT_EQ(lines[5], "  -I dstip|lwr : Livewire channel out or Send back to this IP (default RTP_DEST_IP=239.192.7.208)");
  EXPECT_EQ(lines[6], "  -P dstport   : Send back to this port (default: RTP_DEST_PORT=5004)");
  EXPECT_EQ(lines[7], "  -B ip        : IP to bind for input.Uses source IP if not given (default RTP_BIND_IP=0.0.0.0)");
  EXPECT_EQ(lines[10], "  -F format    : Sample format (default: RTP_SAMPLE_FORMAT=S16_BE)");
  EXPECT_EQ(lines[13], "  -f frames    : Frames Per Output Packet (default: RTP_FRAMES=48)");
  // The help prints the port as given. The rule that turns 0 into 5010, tested at the end of this
  // file, is not applied here.
  EXPECT_EQ(lines[15], "  -j json_port : port for TCP JSON (default: PROC_PORT=0)");
  EXPECT_EQ(lines[16], "  -D storepath : Storage path (default: STATE_DIR=/tmp/x)");
  EXPECT_EQ(lines[27], "  -r             : RAW mode, get audio from stdin in float32 native 48000Hz stereo");
  EXPECT_EQ(lines[36], "    use TOLVEX Beacon in RTP PCM_S16BE 48000 to your IP port 6000");
  EXPECT_EQ(lines[37], "    ffmpeg -re -i file.wav -c pcm_s16be -ar 48000 -ac 2 -f rtp udp://127.0.0.1:6000");
  EXPECT_EQ(lines[39], "    ffmpeg -re -stream_loop -1 -i file.wav -c pcm_s16be -ar 48000 -ac 2 -f rtp udp://127.0.0.1:5000");
  EXPECT_EQ(lines[42], "    ffmpeg -i file.wav -ar 48000 -ac 2 -f f32le - | " + program +
                           " -vvv -r | ffmpeg -f f32le -ar 48000 -ac 2 -i - out.wav");
  EXPECT_EQ(lines[44], "To JSON: rlwrap telnet 0 0");
  EXPECT_EQ(lines[45], "      {\"get\":null}                     gets full config");
  EXPECT_EQ(lines[47], "      {\"set\":{\"in\":{\"gain\":-30}}}  set the gain to -30 dB");
  EXPECT_EQ(lines[53], "   " + program + " -i 239.4.27.1 -p 5004 -I 239.4.83.1 -P 5004 -F S24_BE");
  EXPECT_EQ(lines[63], "    + SSL_PRIVATE_PATH: path to the SSL private certificate");
  // Help is not a run: no log lines at all.
  EXPECT_EQ(result.err, "");
}

// Without RTP_FRAMES or -f there is no number to show, so the frames line changes its wording
// instead of printing 0. The line count stays at 64, which keeps the positions of the previous
// test valid.
TEST(StreamHelpTest, HelpWithoutSendFramesSaysSameAsReceived) {
  const ProgramResult result = runStreamProcessor({"-h"});
  ASSERT_EQ(result.exitStatus, 0);
  const std::vector<std::string> lines = logLines(result.out);
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[13], "  -f frames    : Frames Per Output Packet (default: same as received)");
  EXPECT_EQ(lines[2], "  -v: increase verbose level (default PROC_VERB=)");
  EXPECT_EQ(lines[16], "  -D storepath : Storage path (default: STATE_DIR=/usr/share/tolvex/vornix)");
}

// ---- start-up lines: Livewire step, settings, deferred environment lines --

struct StartCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> environment;
  std::vector<std::string> linesInOrder;  // must appear in this order
  std::vector<std::string> absentLines;
};

// Test names in listings show the case, not its bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// What Livewire forces depends on which side uses a channel. With both sides, the format becomes
// S24_BE and the output payload type 96. A source alone forces the input payload type, even over
// -t 97, and leaves S16_BE. A destination alone forces the output payload type, while -t 97 still
// holds for the input.
class StartupLinesTest : public ::testing::TestWithParam<StartCase> {};

// Each case runs the real program with a channel count that is refused later, so the settings are
// logged and the run then ends by itself. Livewire changes have to be logged before the settings,
// which then show the changed values.
TEST_P(StartupLinesTest, LogsTheSettingsInForce) {
  const StartCase& c = GetParam();
  std::vector<std::string> options = {"-vvvv", "-c", "1", "-j", std::to_string(test::freePort())};
  options.insert(options.end(), c.options.begin(), c.options.end());
  std::vector<std::string> environment = {"STATE_DIR="};
  environment.insert(environment.end(), c.environment.begin(), c.environment.end());
  const ProgramResult result = runStreamProcessor(options, environment);
  ASSERT_TRUE(result.finished);
  // A channel count of 1 is refused by the RTP runner's configure step.
  EXPECT_EQ(result.exitStatus, 255) << result.err;
  EXPECT_TRUE(hasLine(result.err, "ERROR Error configuring input, quitting")) << result.err;

  const std::vector<std::string> lines = logLines(result.err);
  // Index of the first line not yet used up. Each search begins here, so two equal expected lines
  // need two lines in the log.
  std::size_t position = 0;
  for (const std::string& expected : c.linesInOrder) {
    const auto found = std::find(lines.begin() + static_cast<std::ptrdiff_t>(position), lines.end(), expected);
    EXPECT_NE(found, lines.end()) << "missing or out of order: " << expected << "\n" << result.err;
    // Stepping past the match enforces the order: a match at index 4 makes the next search start
    // at 5. A missing line leaves the position alone, so one failure does not hide the results for
    // the rest.
    if (found != lines.end()) position = static_cast<std::size_t>(found - lines.begin()) + 1;
  }
  for (const std::string& absent : c.absentLines) EXPECT_FALSE(hasLine(result.err, absent)) << absent;
}

// The option -f 70000 is capped at 65535, while RTP_FRAMES=70000 keeps its low 16 bits, 70000 -
// 65536 = 4464. RTP_PAYLOAD=353 likewise keeps eight bits, 353 - 256 = 97. A Livewire port is
// reported as forced only if it differed from 5004, so the default destination port passes without
// a line but the default source port 5000 does not. With -b 5 the value 4 from the environment
// stays, whereas RTP_BYTES_PER_WORD=5 falls back to S16_BE. The ENV lines follow the program's own
// order, not that of the list.
INSTANTIATE_TEST_SUITE_P(
    Settings, StartupLinesTest,
    ::testing::Values(
        StartCase{"defaults",
                  {},
                  {},
                  {"INFO  TOLVEX VORNIX.ZQ Version 1.0.0 stand-in", "VERB  Using RTP source port 5000",
                   "VERB  Using RTP dest   port 5004", "VERB  Using sample format S16_BE", "VERB  Using payload 96",
                   "VERB  Using sample rate 48000", "INFO  Using default frames per chunk=64",
                   "ERROR Nb Channels mismatch ! 1. Must be 2"},
                  {"VERB  Using send frames 0"}},
        StartCase{"livewireBothWays",
                  {"-i", "1000", "-I", "2000", "-P", "6000"},
                  {},
                  {"VERB  Livewire input: force port to 5004", "VERB  Livewire output: force port to 5004",
                   "VERB  Livewire: force output payload_type to 96", "VERB  Livewire: force sample format to S24_BE",
                   "VERB  Using RTP source ip   239.192.3.232", "VERB  Using RTP source port 5004",
                   "VERB  Using RTP dest   ip   239.192.7.208", "VERB  Using RTP dest   port 5004",
                   "VERB  Using sample format S24_BE", "VERB  Using payload 96"},
                  {"VERB  Livewire: force input payload_type to 96"}},
        StartCase{"livewireDefaultDestinationPortIsKept",
                  {"-i", "1000", "-I", "2000"},
                  {},
                  {"VERB  Livewire: force output payload_type to 96", "VERB  Using RTP dest   port 5004"},
                  {"VERB  Livewire output: force port to 5004"}},
        StartCase{"livewireSourceOnly",
                  {"-i", "1000", "-t", "97"},
                  {},
                  {"VERB  Livewire input: force port to 5004", "VERB  Livewire: force input payload_type to 96",
                   "VERB  Using sample format S16_BE", "VERB  Using payload 96"},
                  {"VERB  Livewire: force output payload_type to 96"}},
        StartCase{"livewireDestinationOnly",
                  {"-I", "2000", "-t", "97", "-p", "6000"},
                  {},
                  {"VERB  Livewire: force output payload_type to 96", "VERB  Using RTP source port 6000",
                   "VERB  Using input payload 97", "VERB  Using output payload 96"},
                  {"VERB  Livewire: force input payload_type to 96", "VERB  Livewire input: force port to 5004"}},
        StartCase{"bindAddressesAndSendFrames",
                  {"-B", "127.0.0.1", "-G", "localhost", "-f", "70000", "-P", "0"},
                  {},
                  {"VERB    Bind input RTP ip   127.0.0.1", "VERB    Bind output RTP ip   127.0.0.1",
                   "VERB  Using send frames 65535"},
                  {"VERB  Using RTP dest   port 0"}},
        StartCase{"environmentLinesInOrder",
                  {},
                  {"RTP_SRC_IP=127.0.0.1", "RTP_SRC_PORT=6000", "RTP_DEST_PORT=6002", "RTP_PAYLOAD=353",
                   "RTP_FRAMES=70000", "RTP_CHANNELS=2", "RTP_BYTES_PER_WORD=3", "PROC_VERB=-v"},
                  {"INFO  TOLVEX VORNIX.ZQ Version 1.0.0 stand-in", "VERB2 ENV RTP source (IP) 127.0.0.1",
                   "VERB2 ENV RTP source port 6000", "VERB2 ENV RTP dest port 6002", "VERB2 ENV RTP payload 353",
                   "VERB2 ENV RTP bytes per word 3", "VERB2 ENV RTP frames 70000 -> 4464",
                   "VERB2 ENV RTP channels 2 -> 2", "VERB2 ENV PROC_VERB -v", "VERB  Using RTP source ip   127.0.0.1",
                   "VERB  Using sample format S24_BE", "VERB  Using payload 97", "VERB  Using send frames 4464"},
                  {}},
        StartCase{"bytesPerWordOptionIgnoresOtherValues",
                  {"-b", "5"},
                  {"RTP_BYTES_PER_WORD=4"},
                  {"VERB  Using sample format S32_BE"},
                  {}},
        StartCase{"bytesPerWordEnvironmentDefaultsToS16",
                  {},
                  {"RTP_BYTES_PER_WORD=5"},
                  {"VERB  Using sample format S16_BE"},
                  {}},
        StartCase{"formatNameWinsOverBytesPerWord",
                  {"-b", "3", "-F", "F32_LE"},
                  {"RTP_SAMPLE_FORMAT=S32_LE"},
                  {"VERB2 ENV RTP sample format S32_LE", "VERB  Using sample format F32_LE"},
                  {}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- a refused configure step is reported before the instance goes -------

struct RefusedConfigureCase {
  const char* name;
  std::vector<std::string> options;
  const char* reason;  // the configure step's own line
};

void PrintTo(const RefusedConfigureCase& c, std::ostream* os) { *os << c.name; }

class RefusedConfigureTest : public ::testing::TestWithParam<RefusedConfigureCase> {};

// The reason, the general error and the exit line have to come in that order, so that the log
// tells why the run failed before the instance is taken down.
TEST_P(RefusedConfigureTest, ErrorLineComesBeforeTheInstanceExits) {
  const RefusedConfigureCase& c = GetParam();
  std::vector<std::string> options = {"-j", std::to_string(test::freePort())};
  options.insert(options.end(), c.options.begin(), c.options.end());
  const ProgramResult result = runStreamProcessor(options, {"STATE_DIR="});
  ASSERT_TRUE(result.finished);
  // A process's exit status holds only eight bits, so a return of -1 is seen here as 255.
  EXPECT_EQ(result.exitStatus, 255) << result.err;

  const std::vector<std::string> lines = logLines(result.err);
  const auto reason = std::find(lines.begin(), lines.end(), c.reason);
  const auto error = std::find(lines.begin(), lines.end(), "ERROR Error configuring input, quitting");
  const auto exited = std::find(lines.begin(), lines.end(), "INFO  Processing instance exited");
  // These guards have to come before the order checks: a missing exit line would be end(), which
  // compares as later than the error line and would let the last comparison pass.
  ASSERT_NE(reason, lines.end()) << result.err;
  ASSERT_NE(error, lines.end()) << result.err;
  ASSERT_NE(exited, lines.end()) << result.err;
  EXPECT_LT(reason, error) << result.err;
  EXPECT_LT(error, exited) << result.err;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO  Processing instance exited"), 1) << result.err;
}

// Payload type 11 is the static RTP type for mono 16-bit audio, so it yields one channel without a
// -c option and meets the same refusal as -c 1. Six channels show that two is the exact count and
// not a minimum.
INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedConfigureTest,
    ::testing::Values(RefusedConfigureCase{"oneChannel", {"-c", "1"}, "ERROR Nb Channels mismatch ! 1. Must be 2"},
                      RefusedConfigureCase{"monoPayloadType", {"-t", "11"}, "ERROR Nb Channels mismatch ! 1. Must be 2"},
                      RefusedConfigureCase{"sixChannels", {"-c", "6", "-F", "S24_BE"},
                                           "ERROR Nb Channels mismatch ! 6. Must be 2"}),
    [](const ::testing::TestParamInfo<RefusedConfigureCase>& info) { return std::string(info.param.name); });

// ---- the JSON port rule (uses the default port 5010) ----------------------

// The program runs in a network namespace of its own where one can be made,
// so that the default port it opens meets no other service of the machine
// (and the test's lock on the port is then only a fallback).
class JsonPortRuleTest : public ::testing::Test {
 protected:
  // Tries unshare itself on the command true, since having the tool installed does not mean that
  // the user may create a namespace. The static local runs the shell once per test process and
  // keeps the answer.
  static bool privateNetworkAvailable() {
    static const bool available = std::system("unshare -n true >/dev/null 2>&1") == 0;
    return available;
  }

  // Runs the program with a call log and returns the last logged line that begins with
  // vornix_StartUpdateThread, or an empty text if there was none. The refused channel count still
  // ends the run with 255, but the call is in the log by then.
  std::string startUpdateThreadCall(std::vector<std::string> options) {
    const std::string callLog = ::testing::TempDir() + "stream_json_rule_calls.log";
    std::remove(callLog.c_str());
    ProgramRun run;
    // unshare -n replaces itself with the program, so the exit status checked below is still the
    // program's own.
    if (privateNetworkAvailable()) run.arguments = {"/usr/bin/unshare", "-n"};
    run.arguments.insert(run.arguments.end(), {kProgram, "-c", "1"});
    run.arguments.insert(run.arguments.end(), options.begin(), options.end());
    run.environment = {"STATE_DIR=", "VORNIX_STUB_CALL_LOG=" + callLog};
    const ProgramResult result = test::runProgram(run);
    EXPECT_EQ(result.exitStatus, 255) << result.err;
    std::ifstream in(callLog);
    std::string found;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("vornix_StartUpdateThread", 0) == 0) found = line;
    }
    std::remove(callLog.c_str());
    return found;
  }
};

// A missing -j and -j 0 count the same: 0 means that no port was given, and without an HTTP port
// either, the JSON port becomes 5010.
TEST_F(JsonPortRuleTest, Port5010WhenNoPortAtAllIsGiven) {
  EXPECT_EQ(startUpdateThreadCall({}), "vornix_StartUpdateThread 5010");
  EXPECT_EQ(startUpdateThreadCall({"-j", "0"}), "vornix_StartUpdateThread 5010");
}

// Once -w gives an HTTP port, the JSON port is no longer filled in and stays 0.
TEST_F(JsonPortRuleTest, AnHttpPortAloneLeavesNoJsonPort) {
  EXPECT_EQ(startUpdateThreadCall({"-w", std::to_string(test::freePort())}), "vornix_StartUpdateThread 0");
}

}  // namespace
}  // namespace vornix
