/*
 * Turns the command line into a FileSettings, and that into the InstanceConfig from which the
 * instance factory is made. Parsing writes over the settings it is given, so defaults from the
 * environment have to be in place before it starts. It hands back an exit status when the program
 * should end at once, and an empty optional when it should go on. Input names are only collected
 * here; the caller checks that there is exactly one.
 */
#include "file_processor/file_processor_options.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>

namespace vornix {

// Shows the settings as they stand when called. The parser calls it in the middle of its loop, so
// with "-w 8080 -h" the help gives 8080 as the current port, while with "-h -w 8080" it still
// gives the earlier value.
void printFileProcessorHelp(const char* programName, const FileSettings& settings) {
  // Null when the variable is unset; streaming a null char pointer is undefined, so the text below
  // falls back to an empty string.
  const char* procVerb = std::getenv("PROC_VERB");
  const HostSettings& host = settings.host;
  std::cout << versionLine() << "\n"
            << programName << " [-W fileout] [-v] [...] filein\n"
            << "  filein       : file to process\n"
            << "                   if filein is -, read from stdin, write to stdout\n"
            << "                   (can be used to setup the processing with web browser)\n"
            << "  -W fileout   : output file name.\n"
            << "                   if fileout is omitted, an automatic name will be given\n"
            << "                   if fileout is a directory, output file will be put there with same name as input\n"
            << "  -v: increase verbose level (default PROC_VERB=" << (procVerb != nullptr ? procVerb : "") << ")\n"
            << "  -j json_port : port for TCP JSON (default: PROC_PORT=" << host.jsonPort << ")\n"
            << "  -D storepath : Storage path (default: STATE_DIR=" << host.statePath << ")\n"
            << "  -N statename : Storage state filename, if sharing storepath between instances\n"
            << "  -w http_port : port to listen for HTTP (current:" << host.httpPort << ")\n"
            << "  -s https_port: port to listen for HTTPS (current:" << host.httpsPort << ")\n"
            << "  -a key=value : Add parameter\n"
            << "  -m key=value : Add metadata\n"
            << "\n"
            << "Information\n"
            << "  -V         : show version\n"
            << "  -h         : this help\n"
            << "\n"
            << "To JSON: rlwrap telnet 0 " << host.jsonPort << "\n"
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
  std::cout.flush();
}

// A returned 0 is not the same as an empty optional: the caller tests whether a value is present,
// so -h and -V end the program with status 0.
std::optional<int> parseFileProcessorOptions(int argc, char** argv, FileSettings& settings) {
  int option;
  while ((option = getopt(argc, argv, "hVvj:w:s:D:N:W:a:m:G:T:")) != -1) {
    // The shared options get the first look, and a letter taken there never reaches the switch.
    // The letters j, v and D have no case below, so they depend on this call.
    if (applyCommonHostOption(option, optarg, settings.host)) continue;
    switch (option) {
      case 'h':
        printFileProcessorHelp(argv[0], settings);
        return 0;
      case 'V':
        std::cout << versionLine() << std::endl;
        return 0;
      case 'w':
        settings.host.httpPort = extractNumber<std::int32_t>(optarg);
        break;
      case 's':
        settings.host.httpsPort = extractNumber<std::int32_t>(optarg);
        break;
      case 'N':
        settings.stateFileName = optarg;
        break;
      case 'W':
        settings.outputName = optarg;
        break;
      case 'a':
      case 'm':
        if (!addKeyValueArgument(optarg, option == 'a' ? settings.parameters : settings.metadata)) {
          std::cerr << " option " << static_cast<char>(option) << " needs key=value format" << std::endl;
          return 1;
        }
        break;
      // Both letters are in the getopt string so that they arrive here with their argument and are
      // refused by name.
      case 'G':
      case 'T':
        std::cerr << " option " << static_cast<char>(option) << " is unknown" << std::endl;
        return 1;
      default:
        // getopt has written its own diagnostic; optopt is the offending letter.
        std::cerr << " option " << static_cast<char>(optopt) << " is unknown" << std::endl;
        return 1;
    }
  }
  // After the loop optind is the index of the first operand. A lone "-" counts as an operand too,
  // so standard input arrives here as a name.
  for (int index = optind; index < argc; ++index) settings.inputs.emplace_back(argv[index]);
  return std::nullopt;
}

InstanceConfig makeInstanceConfig(const FileSettings& settings) {
  InstanceConfig config;
  config.mode = 0;
  // Calling front() on an empty vector is undefined, hence the test.
  config.inputName = settings.inputs.empty() ? std::string() : settings.inputs.front();
  // The state file name lets instances share one state path, as the help
  // promises; -a can still override it.
  if (!settings.stateFileName.empty()) config.parameters.emplace_back("STATE_FILENAME", settings.stateFileName);
  // Must stay after the STATE_FILENAME entry: "-N one -a STATE_FILENAME=two" puts "one" first and
  // "two" behind it.
  config.parameters.insert(config.parameters.end(), settings.parameters.begin(), settings.parameters.end());
  config.metadata = settings.metadata;
  config.statePath = settings.host.statePath;
  config.jsonPort = settings.host.jsonPort;
  config.httpPort = settings.host.httpPort;
  config.httpsPort = settings.host.httpsPort;
  return config;
}

}  // namespace vornix
