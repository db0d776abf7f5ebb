#include "web_relay/relay_command_line.h"

#include <getopt.h>

#include <cstdlib>
#include <string>

#include "core/host_startup.h"
#include "core/logger.h"

namespace vornix::relay {

namespace {

// Reads a port variable when it is set; unset leaves the default in place.
void readPortVariable(const char* name, int& port) {
  // The int keeps the low 32 bits of the number.
  if (const char* text = std::getenv(name)) port = static_cast<int>(readDecimalLikeStrtol(text));
}

}  // namespace

void readRelayEnvironment(RelaySettings& settings) {
  readPortVariable("HTTP_PORT", settings.httpPort);
  readPortVariable("HTTPS_PORT", settings.httpsPort);
  readPortVariable("PROC_PORT", settings.instancePort);
  if (const char* host = std::getenv("PROC_IP")) settings.instanceHost = host;

  const char* procVerb = std::getenv("PROC_VERB");
  settings.procVerbText = procVerb != nullptr ? procVerb : "";
  settings.verbosity = LogLevel::INFO;
  if (settings.procVerbText.empty()) return;
  if (const int verbosity = verbosityFromText(settings.procVerbText, kMaxVerbosity);
      verbosity != 0) {
    settings.verbosity = verbosity;
  } else {
    VLOG(LogLevel::WARN) << "ENV PROC_VERB unknown " << settings.procVerbText;
    // Out before the option parser may write to standard error itself.
    if (Logger::current != nullptr) Logger::current->flush();
  }
}

std::optional<int> parseRelayCommandLine(int argc, char** argv, RelaySettings& settings,
                                         std::ostream& out) {
  static const option kLongOptions[] = {
      {"verbose", no_argument, nullptr, 'v'},     {"ip", required_argument, nullptr, 'i'},
      {"port", required_argument, nullptr, 'p'},  {"http", required_argument, nullptr, 'w'},
      {"https", required_argument, nullptr, 's'}, {nullptr, 0, nullptr, 0},
  };
  // 0 rather than 1 makes glibc forget any earlier scan, so the parser can be
  // run more than once in a process.
  optind = 0;
  opterr = 1;
  int option = 0;
  while ((option = getopt_long_only(argc, argv, "hvVi:p:w:s:", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'h':
        writeUsage(out, argc > 0 ? argv[0] : "web-relay", settings);
        return EXIT_SUCCESS;
      case 'V':
        out << versionLine() << '\n' << std::flush;
        return EXIT_SUCCESS;
      case 'v':
        settings.verbosity = raiseVerbosity(settings.verbosity, kMaxVerbosity);
        break;
      case 'i':
        settings.instanceHost = firstWord(optarg);
        break;
      case 'p':
        settings.instancePort = portArgument(optarg);
        break;
      case 'w':
        settings.httpPort = portArgument(optarg);
        break;
      case 's':
        settings.httpsPort = portArgument(optarg);
        break;
      default:
        // The parser has already said what was wrong; the relay goes on.
        break;
    }
  }
  return std::nullopt;
}

void writeUsage(std::ostream& out, std::string_view programName, const RelaySettings& settings) {
  out << versionLine() << '\n'
      << programName << " [-v] [-i process_ip] [-p process_port] [-w http_port] [-s https_port]\n"
      << "  -i process_ip   : IP adress of the process to connect to (current:"
      << settings.instanceHost << ")\n"
      << "  -p process_port : port of the process to connect to (current:" << settings.instancePort
      << ")\n"
      << "  -w http_port    : port to listen for HTTP (current:" << settings.httpPort << ")\n"
      << "  -s https_port   : port to listen for HTTPS (current:" << settings.httpsPort << ")\n"
      << "  -v              : increase verbose level (default PROC_VERB=" << settings.procVerbText
      << ")\n"
      << "  -V              : show version\n"
      << "  -h              : this help\n"
      << "\n"
      << "You can use env vars PROC_IP, PROC_PORT, HTTP_PORT, HTTPS_PORT to set those parameters\n"
      << std::flush;
}

}  // namespace vornix::relay
