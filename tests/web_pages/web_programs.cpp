/*
 * Starts the programs under test as child processes and talks to them through raw loopback
 * sockets. The two program constructors pick free ports, put them on the command line and hand
 * over to WebProgram::start, which launches the child and waits until those ports accept
 * connections. The request helpers open a new Connection for each call, send one request and read
 * the answer under one overall deadline, so nothing carries over between calls. Failed connects,
 * sends and reads come back as nullopt, NaN or status 0, which the caller has to check.
 */
#include "web_programs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/free_port.h"

namespace web_pages {
namespace {

using Clock = std::chrono::steady_clock;

// A connected loopback socket, closed with the object.
class Connection {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of programs executed while it is open. A failed socket()
  // leaves fd_ negative, and then neither connect nor close is tried.
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace

bool waitUntilListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The deadline is tested before each attempt, so a zero timeout returns false without trying to
  // connect.
  while (Clock::now() < deadline) {
    if (Connection(port).connected()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<std::string> askJsonPort(int port, const std::string& request, std::chrono::milliseconds timeout) {
  Connection connection(port);
  if (!connection.connected()) return std::nullopt;
  const std::string line = request + "\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would end
  // the test process.
  if (::send(connection.fd(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  std::string answer;
  // The answer may arrive in several pieces, so reading goes on until a newline is in. Each round
  // waits only for what is left of the timeout, so slow pieces cannot extend it.
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{connection.fd(), POLLIN, 0};
    // The check on left comes first because poll takes a negative timeout as "wait without limit".
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t received = ::recv(connection.fd(), buffer, sizeof(buffer), 0);
    if (received <= 0) return std::nullopt;
    answer.append(buffer, static_cast<size_t>(received));
  }
  // Cuts off the newline and whatever was received after it.
  answer.resize(answer.find('\n'));
  return answer;
}

double gainOnJsonPort(int port) {
  const auto answer = askJsonPort(port, R"({"get":{"in":{"gain":null}}})");
  if (!answer) return NAN;
  // With exceptions switched off, a malformed answer gives a discarded value, which becomes NaN.
  // NaN equals no number, so a comparison with an expected gain fails.
  const auto parsed = nlohmann::json::parse(*answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("get")) return NAN;
  return parsed["get"]["in"]["gain"].get<double>();
}

// Launches the child and sets ready_. The caller's environment changes are appended after the
// defaults, and the work directory belongs to the object, so it exists before the child starts.
// Standard output is discarded, which leaves standard error as the text log() returns.
void WebProgram::start(std::vector<std::string> arguments, std::vector<EnvironmentChange> environment,
                       std::vector<int> portsToWaitFor) {
  vornix::testsupport::ChildOptions options;
  options.arguments = std::move(arguments);
  options.environment = {{"ADMIN_USER", std::nullopt}, {"ADMIN_SECRET", std::nullopt},
                         {"SETUP_USER", std::nullopt}, {"SETUP_SECRET", std::nullopt},
                         {"HTTPS_PORT", "0"}};
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  options.workingDirectory = workDir_.path();
  options.input = vornix::testsupport::Input::pipe();
  options.stdoutTarget = vornix::testsupport::Output::discard();
  options.terminateWithParent = true;
  child_ = std::make_unique<ChildProcess>(std::move(options));
  // Raw mode runs for as long as its input stays open.
  child_->feed("", /*keepOpen=*/true);
  ready_ = child_->started();
  // Once ready_ is false the remaining ports are skipped, so a child that did not start costs no
  // waiting. Each port has its own 10 s: two ports can take about 20 s.
  for (const int port : portsToWaitFor) ready_ = ready_ && waitUntilListening(port, 10s);
}

ProcessorProgram::ProcessorProgram(std::vector<EnvironmentChange> environment) {
  httpPort_ = vornix::testsupport::freeLoopbackTcpPort();
  jsonPort_ = vornix::testsupport::freeLoopbackTcpPort();
  const auto state = workDir_.path() / "state";
  // The directory has to exist before start passes its path to the program.
  std::filesystem::create_directories(state);
  start({STREAM_PROCESSOR_PATH, "-r", "-w", std::to_string(httpPort_), "-s", "0", "-j", std::to_string(jsonPort_),
         "-D", state.string()},
        std::move(environment), {httpPort_, jsonPort_});
}

RelayProgram::RelayProgram(int instanceJsonPort, std::vector<EnvironmentChange> environment) {
  httpPort_ = vornix::testsupport::freeLoopbackTcpPort();
  start({WEB_RELAY_PATH, "-i", "127.0.0.1", "-p", std::to_string(instanceJsonPort), "-w", std::to_string(httpPort_),
         "-s", "0"},
        std::move(environment), {httpPort_});
}

}  // namespace web_pages

namespace web_pages {

HttpAnswer postJson(int port, const std::string& host, const std::string& body, const std::string& origin,
                    const std::string& authorization) {
  Connection connection(port);
  if (!connection.connected()) return {};
  // Content-Length counts the bytes of the body, so blank bodies and NUL bytes are sent unchanged.
  // "Connection: close" asks the server to end the connection after its answer, which the read
  // loop below relies on.
  std::string request = "POST /json HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "\r\n" + body;
  if (::send(connection.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return {};
  }
  const auto deadline = Clock::now() + 5s;
  std::string response;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{connection.fd(), POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return {};
    char buffer[4096];
    const ssize_t received = ::recv(connection.fd(), buffer, sizeof(buffer), 0);
    if (received < 0) return {};
    // The peer's close marks the end of the response; Content-Length is not read. A connection
    // still open at the deadline gives status 0, even if data had arrived.
    if (received == 0) break;
    response.append(buffer, static_cast<size_t>(received));
  }
  HttpAnswer answer;
  // The prefix takes 9 characters and the status code the next 3, hence the minimum of 12:
  // "HTTP/1.1 200 OK" gives 200.
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return {};
  answer.status = std::stoi(response.substr(9, 3));
  if (const auto end = response.find("\r\n\r\n"); end != std::string::npos) answer.body = response.substr(end + 4);
  return answer;
}

std::string basicAuthorization(const std::string& user, const std::string& secret) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + secret;
  std::string out;
  // Each group of three bytes becomes 24 bits and then four 6-bit indexes into the alphabet. "a:b"
  // gives 24, 19, 41, 34, so "YTpi". Missing bytes count as zero and their places are filled with
  // '=': "a:" gives "YTo=".
  for (size_t i = 0; i < in.size(); i += 3) {
    const unsigned chunk = (static_cast<unsigned char>(in[i]) << 16) |
                           (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[chunk & 63] : '=';
  }
  return "Basic " + out;
}

std::string machineHostName() {
  // The zeroed buffer and the length of one less than its size keep the last byte 0, so the text
  // is terminated even if the name is cut.
  char name[256] = {};
  ::gethostname(name, sizeof(name) - 1);
  return name;
}

}  // namespace web_pages
