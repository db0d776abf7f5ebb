/*
 * Builds the stream processor's settings from the RTP environment variables and the command line,
 * then adapts them to the Livewire conventions. Both readers write into one StreamSettings, so the
 * one that runs later wins; each returns an empty optional to go on or an exit status to stop.
 * applyLivewireRules works on the addresses' Livewire flags, so it belongs after the readers, and
 * deriveSentPayloadType belongs after it because it copies a payload type that step may change.
 * The log lines and the instance configuration are then taken from the finished settings.
 */
#include "stream_processor/stream_options.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "core/logger.h"
#include "stream_processor/stream_address.h"
#include "vornix.h"

namespace vornix {

namespace {

// An empty variable counts as unset, so exporting a name without a value keeps the setting that is
// already there.
const char* nonEmptyEnvironment(const char* name) {
  const char* text = std::getenv(name);
  return (text != nullptr && *text != '\0') ? text : nullptr;
}

// The library's name of a format code; never null, so it can be printed.
const char* formatName(int format) {
  const char* name = vornix_GetFormatName(format);
  return name != nullptr ? name : "(null)";
}

// 2, 3 and 4 bytes per word give S16_BE, S24_BE and S32_BE.
int bigEndianFormatForBytes(long bytesPerWord) { return static_cast<int>(2 * bytesPerWord - 2); }

// RTP_BIND_IP and RTP_OUT_BIND_IP: an address or host name, never a channel.
bool readBindAddressEnvironment(const char* name, const char* label, std::uint32_t& address,
                                StreamSettings& settings) {
  const char* text = nonEmptyEnvironment(name);
  if (text == nullptr) return true;
  bool isLivewire = false;
  if (parseStreamAddress(text, address, isLivewire, label, settings.host.deferredLines) != 0) return false;
  // A channel number parses without error and has already written its multicast address here, so
  // the flag must be checked apart from the status. The text "0" is not flagged as a channel and
  // passes as 0.0.0.0.
  return !isLivewire;
}

}  // namespace

// The first refused value ends the reading at once, with the earlier variables already applied and
// the later ones unread. A caller that gets a status back should therefore not go on with these
// settings.
std::optional<int> readStreamEnvironment(StreamSettings& settings) {
  // This is the same list that the address readers append to, which keeps the queued lines in the
  // order the variables are read.
  std::vector<std::string>& lines = settings.host.deferredLines;
  if (const char* text = nonEmptyEnvironment("RTP_SRC_IP")) {
    if (parseStreamAddress(text, settings.sourceAddress, settings.sourceIsLivewire, "ENV RTP source",
                           lines) != 0) {
      return 1;
    }
  }
  if (!readBindAddressEnvironment("RTP_BIND_IP", "ENV RTP bind IP", settings.inputBindAddress, settings)) {
    return 1;
  }
  if (!readBindAddressEnvironment("RTP_OUT_BIND_IP", "ENV RTP out bind IP", settings.outputBindAddress,
                                  settings)) {
    return 1;
  }
  if (const char* text = nonEmptyEnvironment("RTP_SRC_PORT")) {
    settings.listenPort = static_cast<std::uint16_t>(readDecimalLikeStrtol(text));
    lines.push_back(std::string("ENV RTP source port ") + text);
  }
  if (const char* text = nonEmptyEnvironment("RTP_DEST_IP")) {
    if (parseStreamAddress(text, settings.destinationAddress, settings.destinationIsLivewire, "ENV RTP dest",
                           lines) != 0) {
      return 1;
    }
  }
  if (const char* text = nonEmptyEnvironment("RTP_DEST_PORT")) {
    settings.destinationPort = static_cast<std::uint16_t>(readDecimalLikeStrtol(text));
    lines.push_back(std::string("ENV RTP dest port ") + text);
  }
  if (const char* text = nonEmptyEnvironment("RTP_PAYLOAD")) {
    settings.payloadType = static_cast<std::uint8_t>(readDecimalLikeStrtol(text));
    lines.push_back(std::string("ENV RTP payload ") + text);
  }
  if (const char* text = nonEmptyEnvironment("RTP_BYTES_PER_WORD")) {
    const long bytesPerWord = readDecimalLikeStrtol(text);
    // Only 3 and 4 go through the formula; 2 and every other number select S16_BE. This differs
    // from -b, which leaves the format alone when the number is out of range.
    settings.sampleFormat = (bytesPerWord == 3 || bytesPerWord == 4) ? bigEndianFormatForBytes(bytesPerWord)
                                                                      : S16_BE;
    lines.push_back(std::string("ENV RTP bytes per word ") + text);
  }
  if (const char* text = nonEmptyEnvironment("RTP_SAMPLE_FORMAT")) {
    lines.push_back(std::string("ENV RTP sample format ") + text);
    // Read after RTP_BYTES_PER_WORD, so the named format wins when both variables are set. The
    // result is stored before it is checked, which leaves kNoSampleFormat in the settings on the
    // failing path.
    settings.sampleFormat = vornix_GetFormatFromName(text);
    if (settings.sampleFormat == kNoSampleFormat) {
      VLOG(LogLevel::ERROR) << "Invalid Sample Format " << text;
      return 1;
    }
  }
  if (const char* text = nonEmptyEnvironment("RTP_FRAMES")) {
    settings.sendFrames = static_cast<std::uint16_t>(readDecimalLikeStrtol(text));
    // The stored number is shown beside the text because the cast to 16 bits can change it: a
    // value read as 70000 is kept as 4464.
    lines.push_back(std::string("ENV RTP frames ") + text + " -> " + std::to_string(settings.sendFrames));
  }
  if (const char* text = nonEmptyEnvironment("RTP_CHANNELS")) {
    settings.channels = static_cast<std::uint8_t>(readDecimalLikeStrtol(text));
    lines.push_back(std::string("ENV RTP channels ") + text + " -> " +
                    std::to_string(static_cast<unsigned>(settings.channels)));
  }
  return std::nullopt;
}

// Each option takes effect as getopt meets it, so when one that sets a single value is repeated,
// the last one counts. getopt keeps its position in global variables, so a second call in the same
// process would not start again from the first argument.
std::optional<int> parseStreamOptions(int argc, char** argv, StreamSettings& settings) {
  std::vector<std::string> unusedLines;  // options log no deferred lines
  bool isLivewire = false;
  int option;
  while ((option = getopt(argc, argv, "hVvi:I:B:G:p:P:t:b:F:f:c:j:w:s:D:N:O:RSa:m:rd:T:")) != -1) {
    // The letters v, j and D stand in the option string but have no case below. They rely on this
    // call to take them; otherwise they would end in the default branch and stop the program.
    if (applyCommonHostOption(option, optarg, settings.host)) continue;
    switch (option) {
      case 'h':
        // The help shows the settings as changed by the options before -h; those after it are not
        // read yet.
        printStreamHelp(argv[0], settings);
        return 0;
      case 'V':
        std::cout << versionLine() << std::endl;
        return 0;
      case 'i':
        // With a null label the parser neither logs nor queues anything, so the error line that
        // names the option has to come from here.
        if (parseStreamAddress(optarg, settings.sourceAddress, settings.sourceIsLivewire, nullptr,
                               unusedLines) != 0) {
          VLOG(LogLevel::ERROR) << "Bad parameter -i " << optarg;
          return 1;
        }
        break;
      case 'I':
        if (parseStreamAddress(optarg, settings.destinationAddress, settings.destinationIsLivewire, nullptr,
                               unusedLines) != 0) {
          VLOG(LogLevel::ERROR) << "Bad parameter -I " << optarg;
          return 1;
        }
        break;
      case 'B':
        // A bind address may not be a channel number, hence the second test. parseStreamAddress
        // clears the flag at the start of each call, so -B and -G can share one variable without
        // one affecting the other.
        if (parseStreamAddress(optarg, settings.inputBindAddress, isLivewire, nullptr, unusedLines) != 0 ||
            isLivewire) {
          VLOG(LogLevel::ERROR) << "Bad parameter -B " << optarg;
          return 1;
        }
        break;
      case 'G':
        if (parseStreamAddress(optarg, settings.outputBindAddress, isLivewire, nullptr, unusedLines) != 0 ||
            isLivewire) {
          VLOG(LogLevel::ERROR) << "Bad parameter -G " << optarg;
          return 1;
        }
        break;
      case 'p':
        settings.listenPort = extractNumber<std::uint16_t>(optarg);
        break;
      case 'P':
        settings.destinationPort = extractNumber<std::uint16_t>(optarg);
        break;
      case 't':
        settings.payloadType = static_cast<std::uint8_t>(extractNumber<std::int32_t>(optarg));
        break;
      case 'b': {
        const std::int32_t bytesPerWord = extractNumber<std::int32_t>(optarg);
        // For -b 3 the formula gives 2 * 3 - 2 = 4, the code of S24_BE. The range check keeps
        // other numbers from turning into codes that match no big-endian format.
        if (bytesPerWord >= 2 && bytesPerWord <= 4) settings.sampleFormat = bigEndianFormatForBytes(bytesPerWord);
        break;
      }
      case 'F': {
        // -F and -b write the same field, so whichever comes later on the command line decides the
        // format.
        const int format = vornix_GetFormatFromName(optarg);
        if (format == kNoSampleFormat) {
          VLOG(LogLevel::ERROR) << "Invalid Sample Format " << optarg;
          return 1;
        }
        settings.sampleFormat = format;
        break;
      }
      case 'f':
        settings.sendFrames = extractNumber<std::uint16_t>(optarg);
        break;
      case 'c':
        settings.channels = static_cast<std::uint8_t>(extractNumber<std::int32_t>(optarg));
        break;
      case 'w':
        settings.host.httpPort = static_cast<std::int32_t>(extractNumber<std::uint32_t>(optarg));
        break;
      case 's':
        settings.host.httpsPort = static_cast<std::int32_t>(extractNumber<std::uint32_t>(optarg));
        break;
      case 'N':
        settings.stateFileName = optarg;
        break;
      case 'O':
        settings.onAirFileName = optarg;
        break;
      case 'R':
        settings.storageReadOnly = true;
        break;
      case 'S':
        settings.stateReadOnly = true;
        break;
      case 'a':
        if (!addKeyValueArgument(optarg, settings.parameters)) {
          std::cerr << " option a needs key=value format" << std::endl;
          return 1;
        }
        break;
      case 'm':
        if (!addKeyValueArgument(optarg, settings.metadata)) {
          std::cerr << " option m needs key=value format" << std::endl;
          return 1;
        }
        break;
      case 'r':
        // -r and -T set the same field, so the later one decides the mode.
        settings.mode = StreamMode::Raw;
        break;
      case 'd':
        // This only stores the number; raw mode still has to be chosen with -r.
        settings.duration = extractNumber<std::int32_t>(optarg);
        break;
      case 'T':
        settings.mode = StreamMode::Test;
        settings.testNumber = extractNumber<std::int32_t>(optarg);
        break;
      // An unknown letter and a missing argument both arrive here as a question mark, because the
      // option string does not start with a colon.
      default:
        // getopt has written its own diagnostic; optopt is the offending letter.
        std::cerr << " option " << static_cast<char>(optopt) << " is unknown" << std::endl;
        return 1;
    }
  }
  return std::nullopt;
}

// Apart from PROC_VERB, the defaults shown come from the settings and not from the environment.
// The caller must have read the environment first if the help is to show its values.
void printStreamHelp(const char* programName, const StreamSettings& settings) {
  // getenv gives null for an unset variable, and streaming a null text is undefined, so the output
  // below replaces it with an empty one.
  const char* procVerb = std::getenv("PROC_VERB");
  const unsigned listenPort = settings.listenPort;
  const int rate = kStreamSampleRate;
  const int channels = 2;
  std::ostream& out = std::cout;
  out << versionLine() << "\n"
      << programName << " [-v] [-i srcip] [-p srcport] [-I dstip] [-P dstport] [-j json_port]\n"
      << "  -v: increase verbose level (default PROC_VERB=" << (procVerb != nullptr ? procVerb : "") << ")\n"
      << "  -i ip|lwr    : Livewire channel in or UDP listening specific IP (use for broadcast) (default RTP_SRC_IP="
      << dottedAddress(settings.sourceAddress) << ")\n"
      << "  -p port      : UDP listening port (default: RTP_SRC_PORT=" << listenPort << ")\n"
      << "  -I dstip|lwr : Livewire channel out or Send back to this IP (default RTP_DEST_IP="
      << dottedAddress(settings.destinationAddress) << ")\n"
      << "  -P dstport   : Send back to this port (default: RTP_DEST_PORT=" << settings.destinationPort << ")\n"
      << "  -B ip        : IP to bind for input.Uses source IP if not given (default RTP_BIND_IP="
      << dottedAddress(settings.inputBindAddress) << ")\n"
      << "  -G ip        : IP to bind for output (default: RTP_OUT_BIND_IP="
      << dottedAddress(settings.outputBindAddress) << ")\n"
      << "  -t pt        : Rcv/Send Payload Type (default: RTP_PAYLOAD="
      << static_cast<unsigned>(settings.payloadType) << ")\n"
      << "  -F format    : Sample format (default: RTP_SAMPLE_FORMAT=" << formatName(settings.sampleFormat) << ")\n"
      << "                 (S16_LE, S16_BE, S24_LE, S24_BE, S32_LE, S32_BE, F32_LE, F32_BE)\n"
      << "  -b bytes     : *DEPRECATED* Bytes Per Word\n";
  // 0 means that packets keep the received size, so printing it as a number would mislead.
  if (settings.sendFrames != 0) {
    out << "  -f frames    : Frames Per Output Packet (default: RTP_FRAMES=" << settings.sendFrames << ")\n";
  } else {
    out << "  -f frames    : Frames Per Output Packet (default: same as received)\n";
  }
  // The channel count is an 8-bit type that the stream would print as a character; the cast makes
  // it print as a number, as for the payload type above.
  out << "  -c channels  : Channels in RTP stream (default: RTP_CHANNELS=" << static_cast<unsigned>(settings.channels)
      << ")\n"
      << "  -j json_port : port for TCP JSON (default: PROC_PORT=" << settings.host.jsonPort << ")\n"
      << "  -D storepath : Storage path (default: STATE_DIR=" << settings.host.statePath << ")\n"
      << "  -N statename : Storage state filename, if sharing storepath between instances\n"
      << "  -O onairname : Storage onair filename, if sharing storepath between instances\n"
      << "  -a key=value : Add parameter\n"
      << "  -m key=value : Add metadata\n"
      << "  -R           : Storage is read-only\n"
      << "  -S           : Storage state is read-only\n"
      << "  -w http_port : port to listen for HTTP (current:" << settings.host.httpPort << ")\n"
      << "  -s https_port: port to listen for HTTPS (current:" << settings.host.httpsPort << ")\n"
      << "\n"
      << "Special I/O modes:\n"
      << "  -r             : RAW mode, get audio from stdin in float32 native " << rate << "Hz stereo\n"
      << "  -d seconds     : RAW mode only, set the duration for file mode (can be 0 for unknown)\n"
      << "  -T [testno]    :test mode, for profiling\n"
      << "\n"
      << "Information\n"
      << "  -V         : show version\n"
      << "  -h         : this help\n"
      << "\n"
      << "Provide audio with either\n"
      << "    use TOLVEX Beacon in RTP PCM_S16BE " << rate << " to your IP port " << listenPort << "\n"
      << "    ffmpeg -re -i file.wav -c pcm_s16be -ar " << rate << " -ac " << channels
      << " -f rtp udp://127.0.0.1:" << listenPort << "\n"
      << "      (without -re will process as fast as possible)\n"
      << "    ffmpeg -re -stream_loop -1 -i file.wav -c pcm_s16be -ar " << rate << " -ac " << channels
      << " -f rtp udp://127.0.0.1:5000\n"
      << "    Or raw audio (-r) with pipe:\n"
      << "    ffmpeg -i file.wav -ar " << rate << " -ac " << channels << " -f f32le pipe: | ...\n"
      << "    ffmpeg -i file.wav -ar " << rate << " -ac " << channels << " -f f32le - | " << programName
      << " -vvv -r | ffmpeg -f f32le -ar " << rate << " -ac " << channels << " -i - out.wav\n"
      << "\n"
      << "To JSON: rlwrap telnet 0 " << settings.host.jsonPort << "\n"
      << "      {\"get\":null}                     gets full config\n"
      << "      {\"change\":null}                  gets only changes\n"
      << "      {\"set\":{\"in\":{\"gain\":-30}}}  set the gain to -30 dB\n"
      << "\n"
      << "May run with -vvv -I 127.0.0.1 -P 5004\n"
      << "To listen, can use VLC rtp://127.0.0.1:5004 (can use option reduce buffer to 10-50ms)\n"
      << "\n"
      << "Typical AES67 process (receive from 239.4.27.1, send to 239.4.83.1):\n"
      << "   " << programName << " -i 239.4.27.1 -p 5004 -I 239.4.83.1 -P 5004 -F S24_BE\n"
      << "Typical Livewire process (receive channel 1000, send to 2000):\n"
      << "   " << programName << " -i 1000 -I 2000\n"
      << "NOTE: both AES67 and livewire are not synchronized, they just ping-pong the packets processed.\n"
      << "\n"
      << "Web login:\n"
      << "  You can define in ENV the variable SETUP_USER or ADMIN_USER, or login will be disabled.\n"
      << "Other environment variables:\n"
      << "    + STATE_DIR: the directory to save the state\n"
      << "    + SSL_CERTIFICATE_PATH: path to the SSL public certificate\n"
      << "    + SSL_PRIVATE_PATH: path to the SSL private certificate\n";
  // The lines end in plain newline characters, which need not flush, so the text is pushed out
  // here once.
  out.flush();
}

// Overrides values the user gave as well as defaults. With -i 1000 -I 2000 and nothing else set,
// the listening port goes from 5000 to 5004 and the format from S16_BE to S24_BE, while the
// destination port and the payload type already match and stay. When neither end is Livewire,
// nothing changes.
void applyLivewireRules(StreamSettings& settings) {
  if (settings.sourceIsLivewire && settings.listenPort != kLivewirePort) {
    settings.listenPort = kLivewirePort;
    VLOG(LogLevel::VERB) << "Livewire input: force port to " << kLivewirePort;
  }
  // Shared by the two branches below that have a Livewire source, so the change and its log line
  // stay the same in both.
  const auto forceInputPayloadType = [&settings] {
    if (settings.payloadType != kLivewirePayloadType) {
      VLOG(LogLevel::VERB) << "Livewire: force input payload_type to "
                           << static_cast<unsigned>(kLivewirePayloadType);
      settings.payloadType = kLivewirePayloadType;
    }
  };
  if (settings.destinationIsLivewire) {
    if (settings.destinationPort != kLivewirePort) {
      settings.destinationPort = kLivewirePort;
      VLOG(LogLevel::VERB) << "Livewire output: force port to " << kLivewirePort;
    }
    // An ordinary source keeps its own payload type even when the destination is Livewire, because
    // payloadType describes what is received.
    if (settings.sourceIsLivewire) forceInputPayloadType();
    // This line only reports; the value itself is set later by deriveSentPayloadType.
    VLOG(LogLevel::VERB) << "Livewire: force output payload_type to " << static_cast<unsigned>(kLivewirePayloadType);
    // The settings hold a single sample format, so this replaces whatever -F, -b or the
    // environment chose. A Livewire source alone does not force it.
    if (settings.sampleFormat != S24_BE) {
      VLOG(LogLevel::VERB) << "Livewire: force sample format to " << formatName(S24_BE);
      settings.sampleFormat = S24_BE;
    }
  } else if (settings.sourceIsLivewire) {
    // Towards an ordinary destination only the received side is fixed; destination port and sample
    // format stay as given.
    forceInputPayloadType();
  }
}

// With -t 97 and a Livewire destination but an ordinary source, 97 stays the received type and 96
// is sent. With a Livewire source and an ordinary destination, applyLivewireRules first turns 97
// into 96 and this copies it; run the other way round, 97 would still be sent. Raw and test mode
// keep payloadType whatever the destination.
void deriveSentPayloadType(StreamSettings& settings) {
  settings.sentPayloadType = (settings.mode == StreamMode::Rtp && settings.destinationIsLivewire)
                                 ? kLivewirePayloadType
                                 : settings.payloadType;
}

// Addresses, ports and send frames of 0 stand for not set and get no line. Call this after
// deriveSentPayloadType: before it, the sent type still holds its default of 96, and -t 97 would
// be shown as two different payload types.
void logRtpSettings(const StreamSettings& settings) {
  if (settings.sourceAddress != 0) {
    VLOG(LogLevel::VERB) << "Using RTP source ip   " << dottedAddress(settings.sourceAddress);
  }
  if (settings.inputBindAddress != 0) {
    VLOG(LogLevel::VERB) << "  Bind input RTP ip   " << dottedAddress(settings.inputBindAddress);
  }
  if (settings.outputBindAddress != 0) {
    VLOG(LogLevel::VERB) << "  Bind output RTP ip   " << dottedAddress(settings.outputBindAddress);
  }
  if (settings.listenPort != 0) VLOG(LogLevel::VERB) << "Using RTP source port " << settings.listenPort;
  if (settings.destinationAddress != 0) {
    VLOG(LogLevel::VERB) << "Using RTP dest   ip   " << dottedAddress(settings.destinationAddress);
  }
  if (settings.destinationPort != 0) VLOG(LogLevel::VERB) << "Using RTP dest   port " << settings.destinationPort;
  VLOG(LogLevel::VERB) << "Using sample format " << formatName(settings.sampleFormat);
  // Two lines appear only when the directions differ; otherwise one line covers both.
  if (settings.sentPayloadType != 0 && settings.sentPayloadType != settings.payloadType) {
    VLOG(LogLevel::VERB) << "Using input payload " << static_cast<unsigned>(settings.payloadType);
    VLOG(LogLevel::VERB) << "Using output payload " << static_cast<unsigned>(settings.sentPayloadType);
  } else {
    VLOG(LogLevel::VERB) << "Using payload " << static_cast<unsigned>(settings.payloadType);
  }
  if (settings.sendFrames != 0) VLOG(LogLevel::VERB) << "Using send frames " << settings.sendFrames;
  VLOG(LogLevel::VERB) << "Using sample rate " << kStreamSampleRate;
}

// Copies the values, so the result does not depend on the settings staying alive or unchanged.
// Later changes to the settings do not reach it, so ports and paths must be final by now.
// Addresses, RTP ports, payload types, channels and sample format are left out, as the factory
// does not use them.
StreamInstanceConfig makeStreamInstanceConfig(const StreamSettings& settings) {
  StreamInstanceConfig config;
  // 0 lets each factory call choose its own chunk request; another value replaces that request in
  // selectChunkFrames.
  config.sendFrames = settings.sendFrames;
  // The -1 for a missing -d is passed on as it is, and createStreamProcessInstance then leaves
  // FILE_MODE unset.
  config.duration = settings.duration;
  config.stateFileName = settings.stateFileName;
  config.onAirFileName = settings.onAirFileName;
  config.storageReadOnly = settings.storageReadOnly;
  config.stateReadOnly = settings.stateReadOnly;
  config.parameters = settings.parameters;
  config.metadata = settings.metadata;
  config.statePath = settings.host.statePath;
  config.jsonPort = settings.host.jsonPort;
  config.httpPort = settings.host.httpPort;
  config.httpsPort = settings.host.httpsPort;
  return config;
}

}  // namespace vornix
