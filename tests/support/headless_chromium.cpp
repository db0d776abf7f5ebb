/*
 * Starts a headless browser on a temporary profile and drives it with DevTools protocol messages
 * over two pipes, which the browser sees as descriptors 3 and 4. Each command goes through call(),
 * which numbers it, sends it as NUL-terminated JSON and reads messages until the answer with that
 * number arrives or the time runs out. openPage() yields a session id that evaluate() and
 * waitForValue() pass back to address that page. Commands run one at a time, sharing the id
 * counter, the buffer of unread bytes and the text of the last failure.
 */
#include "support/headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vornix::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A pipe end moved above the standard descriptors and the two the browser
// expects, so that dup2 onto 3 and 4 in the child always really copies.
int highDescriptor(int fd) {
  // Takes the lowest free descriptor from 10 up. Had a pipe end been 3 already, dup2(3, 3) would
  // change nothing and leave close-on-exec set, so the browser would start without it.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

int millisecondsUntil(Clock::time_point deadline) {
  // Rounds down to whole milliseconds; a deadline already passed gives 0, which makes poll() check
  // once without blocking, where a negative value would block forever.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
    // An error other than EINTR also counts as ended, such as ECHILD when the child was reaped
    // before. The status is asked for before the clock, so even a zero timeout checks once.
    if (ended == pid || (ended < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Holds SIGPIPE back in this thread while it lives; one raised meanwhile by a
// write to a pipe without reader is taken away unhandled, unless it was
// already pending before.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Read before blocking, so that a SIGPIPE which was pending for someone else is left for them.
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous_);
  }
  ~PipeSignalHeld() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    const timespec now{};
    if (!alreadyPending_) {
      // The zero timeout only collects what is already pending: with nothing there the call fails
      // with EAGAIN and the loop ends. This must come before the old mask returns, or the pending
      // signal would be delivered at that moment.
      while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t previous_{};
  bool alreadyPending_ = false;
};

}  // namespace

bool HeadlessChromium::available() { return ::access(kProgram, X_OK) == 0; }

HeadlessChromium::HeadlessChromium(const std::vector<std::string>& loopbackNames) {
  int toBrowser[2];
  int fromBrowser[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
    ::close(toBrowser[0]);
    ::close(toBrowser[1]);
    failure_ = "pipe failed";
    return;
  }
  const int browserReads = highDescriptor(toBrowser[0]);
  toBrowser_ = highDescriptor(toBrowser[1]);
  fromBrowser_ = highDescriptor(fromBrowser[0]);
  const int browserWrites = highDescriptor(fromBrowser[1]);

  std::vector<std::string> arguments = {
      kProgram,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
      // Every page open at once keeps its timers running as a visible tab would.
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      // Plain http:// as typed, never tried as https:// first.
      "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
      "--user-data-dir=" + profile_.str(),
      "--remote-debugging-pipe",
  };
  if (!loopbackNames.empty()) {
    std::string rules = "--host-resolver-rules=";
    for (size_t i = 0; i < loopbackNames.size(); ++i) {
      rules += (i == 0 ? "MAP " : ", MAP ") + loopbackNames[i] + " 127.0.0.1";
    }
    arguments.push_back(rules);
  }
  arguments.push_back("about:blank");
  // The pointers refer into the strings of `arguments`, so that vector must not change from here
  // until the spawn.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const std::string logPath = (profile_.path() / "browser.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error shares the open log file and its offset, so the two streams do not overwrite
  // each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The copies made by dup2 do not carry close-on-exec, so 3 and 4 stay open in the browser while
  // the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, browserReads, 3);
  posix_spawn_file_actions_adddup2(&actions, browserWrites, 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A blocked mask and ignored signals would both survive exec, so the browser gets an empty mask
  // and default actions whatever the test runner has set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A group of its own: the browser's helper processes end with it.
  posix_spawnattr_setpgroup(&attributes, 0);
  // Each attribute set above takes effect only with its flag here. Process group 0 means a new
  // group whose id is the child's pid, which the destructor relies on when it signals -pid_.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int spawned = ::posix_spawn(&pid_, kProgram, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(browserReads);
  ::close(browserWrites);
  // posix_spawn returns the error number instead of setting errno. The pid is reset because its
  // value is unspecified after a failure, and the destructor acts only on a positive one.
  if (spawned != 0) {
    pid_ = -1;
    failure_ = std::string("cannot start ") + kProgram + ": " + std::strerror(spawned);
    return;
  }
  // The first start of a profile takes a few seconds.
  ready_ = call("Browser.getVersion", nlohmann::json::object(), {}, 30s).has_value();
}

HeadlessChromium::~HeadlessChromium() {
  // Asks a browser that answered at startup to close, then waits, then kills. At worst this takes
  // about 2 + 3 + 5 = 10 seconds.
  if (pid_ > 0) {
    if (ready_) call("Browser.close", nlohmann::json::object(), {}, 2s);
    if (!waitForExit(pid_, 3s)) {
      ::kill(pid_, SIGKILL);
      waitForExit(pid_, 5s);
    }
    // Whatever the browser left of its own group.
    ::kill(-pid_, SIGKILL);
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

// Creates the page, then attaches to it. With "flatten", the page's messages travel over the same
// pipe, marked with the session id returned here.
std::optional<std::string> HeadlessChromium::openPage(const std::string& url) {
  const auto target = call("Target.createTarget", {{"url", url}});
  if (!target || !target->contains("targetId")) return std::nullopt;
  const auto attached = call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached || !attached->contains("sessionId")) return std::nullopt;
  return (*attached)["sessionId"].get<std::string>();
}

// Returns nullopt when the command fails or the expression throws. A promise is awaited and its
// result returned; a result without a value, such as undefined, becomes JSON null.
std::optional<nlohmann::json> HeadlessChromium::evaluate(const std::string& session,
                                                         const std::string& expression) {
  const auto result = call("Runtime.evaluate",
                           {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session);
  if (!result || result->contains("exceptionDetails")) return std::nullopt;
  const auto& value = (*result)["result"];
  return value.contains("value") ? value["value"] : nlohmann::json();
}

nlohmann::json HeadlessChromium::waitForValue(const std::string& session, const std::string& expression,
                                              const nlohmann::json& expected, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  nlohmann::json last;
  for (;;) {
    // A failed evaluation, for instance while the page is still loading, keeps the previous value
    // and the polling goes on.
    if (const auto value = evaluate(session, expression)) last = *value;
    // The deadline is looked at only between evaluations, so a slow one can run past it. On
    // timeout the caller gets the last value seen, not an error.
    if (last == expected || Clock::now() >= deadline) return last;
    std::this_thread::sleep_for(50ms);
  }
}

// Holds the browser's standard output and error so far; empty when the file cannot be opened.
std::string HeadlessChromium::log() const {
  std::ifstream in(profile_.path() / "browser.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<nlohmann::json> HeadlessChromium::call(const std::string& method, const nlohmann::json& parameters,
                                                     const std::string& session,
                                                     std::chrono::milliseconds timeout) {
  // A fresh id for each command lets a late answer be told apart: if command 4 timed out, its
  // answer arriving during command 5 is skipped.
  const int id = nextId_++;
  nlohmann::json message{{"id", id}, {"method", method}, {"params", parameters}};
  if (!session.empty()) message["sessionId"] = session;
  if (!sendMessage(message.dump())) {
    failure_ = "cannot send " + method;
    return std::nullopt;
  }
  // One deadline covers all messages read, so a steady stream of events cannot extend the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto text = nextMessage(deadline);
    if (!text) {
      failure_ = "no answer to " + method;
      return std::nullopt;
    }
    // Parsing without exceptions turns malformed text into a discarded value, which is skipped
    // below.
    const auto answer = nlohmann::json::parse(*text, nullptr, false);
    // Events and answers to other pages' commands pass by.
    if (answer.is_discarded() || !answer.contains("id") || answer["id"] != id) continue;
    if (answer.contains("error")) {
      failure_ = method + ": " + answer["error"].dump();
      return std::nullopt;
    }
    return answer.value("result", nlohmann::json::object());
  }
}

bool HeadlessChromium::sendMessage(const std::string& text) {
  if (toBrowser_ < 0) return false;
  std::string framed = text;
  // NUL ends each message on the pipe. It cannot occur inside one, since dump() writes control
  // characters as escapes.
  framed.push_back('\0');
  // A browser that died leaves the pipe without a reader: the write must fail
  // with EPIPE, not end the test process by SIGPIPE.
  const PipeSignalHeld held;
  size_t sent = 0;
  // A pipe may accept only part of a large message, so the rest is sent from where the last write
  // stopped.
  while (sent < framed.size()) {
    const ssize_t written = ::write(toBrowser_, framed.data() + sent, framed.size() - sent);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    sent += static_cast<size_t>(written);
  }
  return true;
}

std::optional<std::string> HeadlessChromium::nextMessage(Clock::time_point deadline) {
  if (fromBrowser_ < 0) return std::nullopt;
  for (;;) {
    // The buffer is searched before polling because one read can bring several messages. After
    // reading "A\0B", "A" is returned and "B" stays in pending_ until its own NUL arrives; polling
    // first could time out with a whole message at hand.
    if (const size_t end = pending_.find('\0'); end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return message;
    }
    pollfd entry{fromBrowser_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t received = ::read(fromBrowser_, buffer, sizeof(buffer));
    if (received < 0 && errno == EINTR) continue;
    // Zero means that the browser's writing end is closed; an unfinished message left in the
    // buffer is not returned.
    if (received <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(received));
  }
}

}  // namespace vornix::testsupport
