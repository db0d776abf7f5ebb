// The command line of file-processor: errors, help, version, parameters.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "vornix.h"

namespace file_test {
namespace {

// Runs the real program as a child process and judges it by its exit status and by what it writes
// to its two output streams. The helper puts the program's path in front of the given arguments,
// so a test lists only what a user would type after the name. The rejected command lines come from
// a table, while help and version output is compared line by line. The last test lets the run get
// past option parsing and reads the order of library calls from a log file named through the
// environment.
ChildResult fileProcessor(std::vector<std::string> arguments, ChildOptions options = {}) {
  arguments.insert(arguments.begin(), FILE_PROCESSOR_PATH);
  return runChild(arguments, options);
}

struct UsageErrorCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* lastLine;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in its
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const UsageErrorCase& value, std::ostream* out) { *out << value.name; }

class UsageError : public ::testing::TestWithParam<UsageErrorCase> {};

TEST_P(UsageError, WritesItsLineAndEndsWith1) {
  const ChildResult result = fileProcessor(GetParam().arguments);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 1);
  const std::string expected = std::string(GetParam().lastLine) + "\n";
  // Guards the subtraction below: with less text than expected the unsigned difference would wrap
  // and substr would throw. Only the end is compared, so other output may come before the line.
  ASSERT_GE(result.err.size(), expected.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - expected.size()), expected) << result.err;
  EXPECT_EQ(result.out, "");
}

// Options are also read after the file name, as in "in.wav -Tx". A -W with nothing after it is
// reported as unknown, and after "--" even "-v" counts as a file, which makes two.
INSTANTIATE_TEST_SUITE_P(
    Options, UsageError,
    ::testing::Values(UsageErrorCase{"ParameterWithoutEquals", {"-a", "gain", "in.wav"}, " option a needs key=value format"},
                      UsageErrorCase{"MetadataWithoutEquals", {"-m", "title", "in.wav"}, " option m needs key=value format"},
                      UsageErrorCase{"OptionG", {"-G", "x", "in.wav"}, " option G is unknown"},
                      UsageErrorCase{"OptionT", {"in.wav", "-Tx"}, " option T is unknown"},
                      UsageErrorCase{"UnknownLetter", {"-q", "in.wav"}, " option q is unknown"},
                      UsageErrorCase{"MissingArgument", {"in.wav", "-W"}, " option W is unknown"},
                      UsageErrorCase{"NoFile", {"-v"}, "Missing filename to process"},
                      UsageErrorCase{"TwoFiles", {"a.wav", "b.wav"}, "Only a single file can be processed per call"},
                      UsageErrorCase{"FileAfterDoubleDash", {"a.wav", "--", "-v"},
                                     "Only a single file can be processed per call"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps empty lines but drops text after the last newline, so the result has as many entries as
// the text has newlines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  return result;
}

TEST(FileProcessorHelp, ShowsValuesInForceWhenRead) {
  ChildOptions options;
  options.environment = {{"PROC_PORT", "7001"}, {"PROC_VERB", "-vv"}, {"STATE_DIR", "/tmp/state"}};
  // The -h stands in the middle on purpose: 81 and 6000 before it must show in the help, while
  // 6001 and the unknown -G after it must have no effect.
  const ChildResult result = fileProcessor({"-w", "81", "-j", "6000", "-h", "-j", "6001", "-G"}, options);
  ASSERT_EQ(result.status, 0);
  const std::vector<std::string> help = lines(result.out);
  // Fatal on a mismatch, because the indexes below reach up to 31.
  ASSERT_EQ(help.size(), 32u) << result.out;
  EXPECT_EQ(help[0], std::string("TOLVEX VORNIX.ZQ Version ") + vornix_GetVersion());
  EXPECT_EQ(help[1], std::string(FILE_PROCESSOR_PATH) + " [-W fileout] [-v] [...] filein");
  EXPECT_EQ(help[8], "  -v: increase verbose level (default PROC_VERB=-vv)");
  // The -j value wins over the 7001 from the environment, though the text still names the
  // variable.
  EXPECT_EQ(help[9], "  -j json_port : port for TCP JSON (default: PROC_PORT=6000)");
  EXPECT_EQ(help[10], "  -D storepath : Storage path (default: STATE_DIR=/tmp/state)");
  EXPECT_EQ(help[12], "  -w http_port : port to listen for HTTP (current:81)");
  EXPECT_EQ(help[13], "  -s https_port: port to listen for HTTPS (current:0)");
  EXPECT_EQ(help[21], "To JSON: rlwrap telnet 0 6000");
  EXPECT_EQ(help[22], "      {\"get\":null}                     gets full config");
  EXPECT_EQ(help[24], "      {\"set\":{\"in\":{\"gain\":-30}}}  set the gain to -30 dB");
  EXPECT_EQ(help[31], "    + SSL_PRIVATE_PATH: path to the SSL private certificate");
  EXPECT_EQ(result.err.find("option"), std::string::npos);
}

// With -h first, the later -j 6000 is not yet read, so the port shows as 0.
TEST(FileProcessorHelp, JsonPortBeforeTheFiveThousandTenRule) {
  const ChildResult result = fileProcessor({"-h", "-j", "6000"});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(lines(result.out).at(9), "  -j json_port : port for TCP JSON (default: PROC_PORT=0)");
}

TEST(FileProcessorVersion, PrintsVersionLine) {
  const ChildResult result = fileProcessor({"-V"});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("TOLVEX VORNIX.ZQ Version ") + vornix_GetVersion() + "\n");
}

TEST(FileProcessorParameters, SplitAtFirstEqualsAndKeepOrder) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/file_processor_callsXXXXXX";
  const std::string directory = mkdtemp(pattern);
  const std::string calls = directory + "/calls.log";
  ChildOptions options;
  options.environment = {{"VORNIX_STUB_CALL_LOG", calls}, {"STATE_DIR", ""}};
  // The input is missing: the instance is made first, then configure refuses.
  const ChildResult result =
      fileProcessor({"-j", std::to_string(freeLoopbackPort()), "-a", "key=a=b", "-N", "shared.json", "-m",
                     "title=x", directory + "/missing.wav"},
                    options);
  // Differs from the 1 of a usage error: these arguments were accepted and the run failed later.
  EXPECT_EQ(result.status, 255);
  const std::string log = readFile(calls);
  const std::size_t fileMode = log.find("vornix_SetParameter FILE_MODE");
  const std::size_t stateName = log.find("vornix_SetParameter STATE_FILENAME");
  // The newline proves the split: "key=a=b" must give the name "key", whereas splitting at the
  // last equals sign would log "key=a".
  const std::size_t key = log.find("vornix_SetParameter key\n");
  // Checked first because npos is the largest value and would satisfy a less-than comparison as
  // its right side.
  ASSERT_NE(fileMode, std::string::npos) << log;
  ASSERT_NE(stateName, std::string::npos) << log;
  ASSERT_NE(key, std::string::npos) << log;
  // The key comes last although its -a stands before -N on the command line.
  EXPECT_LT(fileMode, stateName);
  EXPECT_LT(stateName, key);
  EXPECT_LT(log.find("vornix_SetMetadata INPUT_FILENAME"), log.find("vornix_SetMetadata title"));
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace file_test
