#include "jack_test_server.h"

#include "child_process.h"

#include <jack/jack.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vornix::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string uniqueJackName(const char* prefix) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

JackTestServer::JackTestServer(const JackServerOptions& options) : name_(uniqueJackName("vxjt")) {
  logPath_ = std::filesystem::temp_directory_path() / (name_ + ".jackd.log");
  // libjack serves at most 8 servers per user at once: under a parallel test
  // run a server waits (bounded) for a slot. Real-time scheduling may be
  // refused in a container: then the server runs without it.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  bool realtime = true;
  while (Clock::now() < deadline) {
    if (startProcess(options, realtime) && waitUntilReachable(std::chrono::seconds(10))) return;
    stop();
    if (logContains("Too many servers already active")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else if (realtime) {
      realtime = false;
    } else {
      break;
    }
  }
  throw std::runtime_error("jackd " + name_ + " did not start, see " + logPath_.string());
}

JackTestServer::~JackTestServer() {
  stop();
  if (std::getenv("VORNIX_TEST_KEEP_JACKD_LOG") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove(logPath_, ignored);
  }
}

bool JackTestServer::startProcess(const JackServerOptions& options, bool realtime) {
  std::vector<std::string> args = {"jackd", "-n", name_};
  if (!realtime) args.push_back("--no-realtime");
  // Synchronous mode: every client finishes its cycle before the next one, so
  // a loaded test machine delays the graph instead of skipping clients.
  args.push_back("--sync");
  if (options.portMax > 0) {
    args.push_back("-p");
    args.push_back(std::to_string(options.portMax));
  }
  for (const std::string& arg :
       {std::string("-d"), std::string("dummy"), std::string("-r"), std::to_string(options.sampleRate),
        std::string("-p"), std::to_string(options.periodFrames), std::string("-C"),
        std::to_string(options.capturePorts), std::string("-P"), std::to_string(options.playbackPorts)}) {
    args.push_back(arg);
  }
  testsupport::ChildOptions childOptions = jackChildOptions(args, {{"JACK_NO_AUDIO_RESERVATION", "1"}});
  childOptions.stdoutTarget = testsupport::Output::toFile(logPath_);
  childOptions.stderrTarget = testsupport::Output::sameAsStdout();
  jackd_ = std::make_unique<testsupport::ChildProcess>(std::move(childOptions));
  if (jackd_->started()) return true;
  jackd_.reset();
  return false;
}

bool JackTestServer::logContains(const std::string& text) const {
  std::ifstream log(logPath_);
  const std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

bool JackTestServer::waitUntilReachable(std::chrono::milliseconds timeout) {
  // Failed probes would each print libjack's complaints on the test's output.
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!jackd_->running()) {
      jackd_.reset();
      return false;
    }
    jack_status_t openStatus;
    jack_client_t* probe = jack_client_open(uniqueJackName("probe").c_str(),
                                            static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                            &openStatus, name_.c_str());
    if (probe != nullptr) {
      jack_client_close(probe);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool JackTestServer::stop(std::chrono::milliseconds timeout) {
  if (!jackd_) return false;
  jackd_->sendSignal(SIGTERM);
  bool killed = false;
  if (!jackd_->waitForExit(timeout)) {
    jackd_->kill();
    killed = true;
  }
  jackd_.reset();
  removeLeftovers();
  return killed;
}

void JackTestServer::removeLeftovers() const {
  // A server that goes while clients are connected leaves their semaphores
  // (jack_sem.<uid>_<server>_<client>) behind; the unique server name makes
  // them ours.
  const std::string marker = "_" + name_ + "_";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string fileName = entry.path().filename().string();
    if (fileName.rfind("jack", 0) == 0 && fileName.find(marker) != std::string::npos) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

}  // namespace vornix::test
