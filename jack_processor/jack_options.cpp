/*
 * Reads the command line into a JackSettings and prints the help text from the same object.
 * Options are applied one at a time in the order getopt delivers them, each offered first to the
 * common host handler and then to the switch here. Settings change in place, so values the caller
 * stored beforehand act as defaults and show up in the help.
 */
#include "jack_processor/jack_options.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

namespace vornix {

void printJackHelp(const char* programName, const JackSettings& settings) {
  // Null when the variable is unset; a null char pointer must not be streamed, so the text below
  // tests it.
  const char* procVerb = std::getenv("PROC_VERB");
  std::ostream& out = std::cout;
  out << versionLine() << "\n"
      << programName << " [-v] [-j json_port]\n"
      << "  -v: increase verbose level (default PROC_VERB=" << (procVerb != nullptr ? procVerb : "") << ")\n"
      << "  -j json_port    : port for TCP JSON (default: PROC_PORT=" << settings.host.jsonPort << ")\n"
      << "  -D storepath : Storage path (default: STATE_DIR=" << settings.host.statePath << ")\n"
      << "  -N statename : Storage state filename, if sharing storepath between instances\n"
      << "  -w http_port    : port to listen for HTTP (current:" << settings.host.httpPort << ")\n"
      << "  -s https_port   : port to listen for HTTPS (current:" << settings.host.httpsPort << ")\n"
      << "  -C jack_name    : JACK client name (current:" << settings.clientName << ")\n"
      << "  -S jack_session : JACK session name\n"
      << "\n"
      << "Information\n"
      << "  -V              : show version\n"
      << "  -h              : this help\n"
      << "\n"
      << "To JSON: rlwrap telnet 0 " << settings.host.jsonPort << "\n"
      << "      {\"get\":null}                     gets full config\n"
      << "      {\"change\":null}                  gets only changes\n"
      << "      {\"set\":{\"in\":{\"gain\":-30}}}  set the gain to -30 dB\n"
      << "\n"
      << "Web login:\n"
      << "  You can define in ENV the variable SETUP_USER or ADMIN_USER, or login will be disabled.\n"
      << "Other environment variables:\n"
      << "    + STATE_DIR: the directory to save the state\n"
      << "    + SSL_CERTIFICATE_PATH: path to the SSL public certificate\n"
      << "    + SSL_PRIVATE_PATH: path to the SSL private certificate\n";
  out.flush();
}

std::optional<int> parseJackOptions(int argc, char** argv, JackSettings& settings) {
  int option;
  // A colon marks a letter that takes an argument, left in optarg; a missing argument comes back
  // as '?' and reaches the default case.
  while ((option = getopt(argc, argv, "hvVj:D:N:w:s:C:S:")) != -1) {
    // The letters v, j and D have no case below, so they would be reported as unknown if this call
    // did not accept them.
    if (applyCommonHostOption(option, optarg, settings.host)) continue;
    switch (option) {
      case 'h':
        // Shows the settings reached so far: "-w 8080 -h" prints 8080 as the HTTP port, while "-h
        // -w 8080" returns before -w is read.
        printJackHelp(argv[0], settings);
        return 0;
      case 'V':
        std::cout << versionLine() << std::endl;
        return 0;
      case 'N':
        settings.stateFileName = optarg;
        break;
      case 'w':
        settings.host.httpPort = static_cast<std::int32_t>(extractNumber<std::uint32_t>(optarg));
        break;
      case 's':
        settings.host.httpsPort = static_cast<std::int32_t>(extractNumber<std::uint32_t>(optarg));
        break;
      case 'C':
        settings.clientName = optarg;
        break;
      case 'S':
        settings.sessionId = optarg;
        break;
      default:
        // getopt has written its own diagnostic; optopt is the offending letter.
        std::cerr << " option " << static_cast<char>(optopt) << " is unknown" << std::endl;
        return 1;
    }
  }
  return std::nullopt;
}

}  // namespace vornix
