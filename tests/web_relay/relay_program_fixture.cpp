/*
 * Runs web-relay and a processing instance as child processes in the test's temporary directory,
 * reads back the library calls and stops the relay. startRelay passes the path of calls.log to the
 * relay, and callLog and calledFunctions read that same file, so relays started in one test share
 * it.
 */
#include "relay_program_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

namespace relay_test {

std::unique_ptr<ChildProcess> WebRelayProgramTest::startRelay(
    const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  std::vector<std::string> childEnvironment = baseEnvironment();
  childEnvironment.push_back("VORNIX_STUB_CALL_LOG=" + (workDir_.path() / "calls.log").string());
  childEnvironment.insert(childEnvironment.end(), environment.begin(), environment.end());
  auto relay = std::make_unique<ChildProcess>(WEB_RELAY_PROGRAM, arguments, childEnvironment,
                                              workDir_.path());
  // EXPECT, because ASSERT needs a void function; the object is returned even when the program did
  // not start.
  EXPECT_TRUE(relay->started());
  return relay;
}

std::unique_ptr<ChildProcess> WebRelayProgramTest::startInstance(int jsonPort) {
  const auto stateDir = workDir_.path() / "state";
  // Succeeds when a test has already filled the directory.
  std::filesystem::create_directories(stateDir);
  auto instance = std::make_unique<ChildProcess>(
      RELAY_TEST_INSTANCE, std::vector<std::string>{std::to_string(jsonPort), stateDir.string()},
      baseEnvironment(), workDir_.path());
  if (!instance->waitForOutput("ready", kStartTimeout)) {
    ADD_FAILURE() << "instance not ready: " << instance->standardError();
    return nullptr;
  }
  return instance;
}

std::vector<std::string> WebRelayProgramTest::callLog() const {
  std::ifstream in(workDir_.path() / "calls.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> WebRelayProgramTest::calledFunctions() const {
  std::vector<std::string> names;
  // A line without a space gives npos and is kept whole.
  for (const auto& line : callLog()) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

int WebRelayProgramTest::stopWithSigint(ChildProcess& relay) {
  relay.sendSignal(SIGINT);
  const auto status = relay.waitForExit(kStopTimeout);
  // -1 lies outside the exit statuses 0 to 255, so callers can compare the result directly.
  if (!status) {
    ADD_FAILURE() << "relay did not stop after SIGINT";
    return -1;
  }
  if (!WIFEXITED(*status)) {
    ADD_FAILURE() << "relay ended by signal " << WTERMSIG(*status);
    return -1;
  }
  return WEXITSTATUS(*status);
}

}  // namespace relay_test
