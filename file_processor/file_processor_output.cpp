// The output side's set-up: output file, muxer, encoder, streams and tags.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/logger.h"
#include "file_processor/ffmpeg_error_text.h"
#include "file_processor/ffmpeg_log_capture.h"
#include "file_processor/file_processor.h"
#include "vornix.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace vornix {

namespace {

constexpr const char* kEncoderTag = "TOLVEX VORNIX.ZQ";
constexpr int kChannelLayoutTextBytes = 256;

bool loggerAdmits(int level) { return Logger::current != nullptr && Logger::current->passes(level); }

const AVOutputFormat* muxerNamed(const char* name) {
  void* iterator = nullptr;
  while (const AVOutputFormat* muxer = av_muxer_iterate(&iterator)) {
    if (std::strcmp(muxer->name, name) == 0) return muxer;
  }
  return nullptr;
}

bool encoderSupports(const AVCodec* codec, AVSampleFormat format) {
  if (codec->sample_fmts == nullptr) return true;
  for (const AVSampleFormat* listed = codec->sample_fmts; *listed != AV_SAMPLE_FMT_NONE; ++listed) {
    if (*listed == format) return true;
  }
  return false;
}

bool encoderTakesRate(const AVCodec* codec, int rate) {
  if (codec->supported_samplerates == nullptr) return true;
  for (const int* listed = codec->supported_samplerates; *listed != 0; ++listed) {
    if (*listed == rate) return true;
  }
  return false;
}

// The listed rate closest to `wanted`, the first listed of two as close (as
// the ffmpeg tool chooses).
int nearestListedRate(const AVCodec* codec, int wanted) {
  int nearest = wanted;
  long nearestDistance = -1;
  for (const int* listed = codec->supported_samplerates; *listed != 0; ++listed) {
    const long distance = std::labs(static_cast<long>(*listed) - wanted);
    if (nearestDistance < 0 || distance < nearestDistance) {
      nearest = *listed;
      nearestDistance = distance;
    }
  }
  return nearest;
}

AVSampleFormat firstListedFormat(const AVCodec* codec, AVSampleFormat fallback) {
  return codec->sample_fmts != nullptr ? codec->sample_fmts[0] : fallback;
}

std::string commentText(const FfmpegState& state) {
  std::string text = "TOLVEX VORNIX.ZQ v";
  const char* version = vornix_GetVersion();
  text += version != nullptr ? version : "(null)";
  text += " [preset '" + state.presetName + "']";
  return text;
}

// Matroska writers record figures of the coded stream (BPS, NUMBER_OF_BYTES
// ...) and name them in _STATISTICS_TAGS: they describe the input's audio,
// not the audio encoded here.
void dropStreamStatistics(AVDictionary** tags) {
  const AVDictionaryEntry* listed = av_dict_get(*tags, "_STATISTICS_TAGS", nullptr, 0);
  if (listed == nullptr) return;
  const std::string names = listed->value;
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = std::min(names.find(' ', start), names.size());
    if (end > start) av_dict_set(tags, names.substr(start, end - start).c_str(), nullptr, 0);
    start = end + 1;
  }
  for (const char* key : {"_STATISTICS_TAGS", "_STATISTICS_WRITING_APP", "_STATISTICS_WRITING_DATE_UTC"}) {
    av_dict_set(tags, key, nullptr, 0);
  }
}

// The audio stream keeps the input audio stream's tags (Ogg and Matroska hold
// title, artist, comment or language there, not in the container), with the
// processing named as in the container's comment.
void setAudioStreamTags(AVDictionary** tags, const AVStream* source, const AVOutputFormat* muxer,
                        const std::string& comment) {
  av_dict_copy(tags, source->metadata, 0);
  dropStreamStatistics(tags);
  if (av_dict_get(*tags, "comment", nullptr, 0) != nullptr) {
    av_dict_set(tags, "comment", ("\n" + comment).c_str(), AV_DICT_APPEND);
  }
  // The MP3 writer puts this tag into the encoder field of its LAME/Info
  // header, where decoders look for the encoder's own name before they
  // trust its delay and padding figures: with it, MP3 output would decode
  // late and long. The container comment names the processing instead.
  if (std::strcmp(muxer->name, "mp3") == 0) {
    av_dict_set(tags, "encoder", nullptr, 0);
  } else {
    av_dict_set(tags, "encoder", kEncoderTag, 0);
  }
}

// An input container's codec tag may mean nothing, or another codec, to the
// output's muxer, which then refuses the stream: it is kept only where the
// muxer reads it as the same codec or has no tag of its own for the codec.
bool muxerTakesCodecTag(const AVOutputFormat* muxer, const AVCodecParameters* parameters) {
  if (muxer->codec_tag == nullptr || parameters->codec_tag == 0) return true;
  if (av_codec_get_id(muxer->codec_tag, parameters->codec_tag) == parameters->codec_id) return true;
  unsigned int ownTag = 0;
  return av_codec_get_tag2(muxer->codec_tag, parameters->codec_id, &ownTag) == 0;
}

// A copied stream: codec parameters, tags, time base, frame rates (a MOV
// timecode track counts frames at its rate) and disposition (a cover picture
// stays an attached picture, not a one-frame video). 0 or FFmpeg's code.
int copyStreamSettings(AVStream* copied, const AVStream* source, const AVOutputFormat* muxer) {
  if (int error = avcodec_parameters_copy(copied->codecpar, source->codecpar); error < 0) return error;
  if (!muxerTakesCodecTag(muxer, copied->codecpar)) copied->codecpar->codec_tag = 0;
  if (source->metadata != nullptr) av_dict_copy(&copied->metadata, source->metadata, 0);
  copied->time_base = source->time_base;
  copied->avg_frame_rate = source->avg_frame_rate;
  copied->r_frame_rate = source->r_frame_rate;
  copied->disposition = source->disposition;
  return 0;
}

int copyStream(AVStream* copied, const AVStream* source, const AVOutputFormat* muxer, unsigned index) {
  if (int error = copyStreamSettings(copied, source, muxer); error < 0) {
    VLOG(LogLevel::ERROR) << "Copying parameters failed for stream " << index << " : " << ffmpegErrorText(error);
    return -1;
  }
  return 0;
}

// A stream with a time line of its own, beside which the audio must stay in
// place; a cover picture or an attached file has none.
bool isTimed(const AVStream* stream) {
  return stream->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT &&
         (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

// Whether the input's bit rate is worth offering to the encoder: the rate of
// a lossy coding. A PCM or lossless input's rate (1411200 bit/s for CD audio)
// says nothing about what a lossy encoder should spend.
bool inputRateIsCompressed(const AVCodecContext* decoder) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(decoder->codec_id);
  return decoder->bit_rate > 0 && descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSY) != 0 &&
         (descriptor->props & AV_CODEC_PROP_LOSSLESS) == 0;
}

// The base settings, then the per-codec ones when the codec changes. The bit
// rate is the input's when `keepInputBitRate`, else the encoder's default,
// as the ffmpeg tool leaves it.
void configureEncoder(FfmpegState& state, AVCodecContext* encoder, const AVCodec* codec, bool fdkAac,
                      bool keepInputBitRate) {
  const AVCodecContext* decoder = state.decoder.get();
  av_channel_layout_default(&encoder->ch_layout, 2);
  encoder->sample_rate = decoder->sample_rate;
  encoder->sample_fmt = state.keepInputContainer ? decoder->sample_fmt : firstListedFormat(codec, decoder->sample_fmt);
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->id);
  const bool lossless = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0;
  if (lossless) {
    encoder->bit_rate = 0;
  } else if (keepInputBitRate) {
    encoder->bit_rate = decoder->bit_rate;
  }

  if (codec->id != decoder->codec_id) {
    switch (codec->id) {
      case AV_CODEC_ID_VORBIS:
        encoder->sample_rate = kProcessingSampleRate;
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        break;
      case AV_CODEC_ID_AAC:
        encoder->sample_rate = kProcessingSampleRate;
        encoder->sample_fmt = fdkAac ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
        break;
      case AV_CODEC_ID_OPUS:
        encoder->sample_rate = kProcessingSampleRate;
        encoder->sample_fmt = AV_SAMPLE_FMT_FLT;
        break;
      case AV_CODEC_ID_MP3:
        encoder->sample_fmt = AV_SAMPLE_FMT_S16P;
        break;
      case AV_CODEC_ID_FLAC:
        encoder->sample_fmt = AV_SAMPLE_FMT_S32;
        break;
      default:
        break;
    }
  }
  // A kept container keeps the decoder's sample format, which the encoder of
  // the same codec may not take (the Opus decoder gives planar float, libopus
  // wants interleaved): then the encoder's own first format.
  if (!encoderSupports(codec, encoder->sample_fmt)) {
    const AVSampleFormat refused = encoder->sample_fmt;
    encoder->sample_fmt = firstListedFormat(codec, encoder->sample_fmt);
    VLOG(LogLevel::VERB) << "Encoder " << nameOrNull(codec->name) << " does not take sample format "
                         << nameOrNull(av_get_sample_fmt_name(refused)) << ", using "
                         << nameOrNull(av_get_sample_fmt_name(encoder->sample_fmt));
  }
  // MP3 and AC-3 take no rate above 48000 Hz, for one: the encoder's rate
  // closest to the input's then.
  if (!encoderTakesRate(codec, encoder->sample_rate)) {
    const int nearest = nearestListedRate(codec, decoder->sample_rate);
    VLOG(LogLevel::VERB) << "Encoder " << nameOrNull(codec->name) << " does not take sample rate "
                         << encoder->sample_rate << " Hz, using " << nearest << " Hz";
    encoder->sample_rate = nearest;
  }
  encoder->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  encoder->time_base = AVRational{1, encoder->sample_rate};
}

// Allocates, configures and opens the encoder. The input's compressed bit
// rate is tried first; an encoder that refuses it (MP2 has a fixed table)
// opens with its own default instead.
int openEncoder(FfmpegState& state, const AVCodec* codec, bool fdkAac, const AVOutputFormat* muxer,
                CodecContextPtr& encoder) {
  bool keepInputBitRate = inputRateIsCompressed(state.decoder.get());
  while (true) {
    encoder.reset(avcodec_alloc_context3(codec));
    if (!encoder) {
      VLOG(LogLevel::ERROR) << "Could not allocate an encoding context";
      return AVERROR(ENOMEM);
    }
    configureEncoder(state, encoder.get(), codec, fdkAac, keepInputBitRate);
    if ((muxer->flags & AVFMT_GLOBALHEADER) != 0) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int error = 0;
    if (keepInputBitRate) {
      const FfmpegLogMute mute;
      error = avcodec_open2(encoder.get(), codec, nullptr);
      if (error < 0) {
        VLOG(LogLevel::VERB) << "Encoder " << nameOrNull(codec->name) << " does not take bit rate "
                             << state.decoder->bit_rate << " bit/s, using its default";
        keepInputBitRate = false;
        continue;
      }
    } else {
      error = avcodec_open2(encoder.get(), codec, nullptr);
    }
    if (error < 0) {
      VLOG(LogLevel::ERROR) << "Could not open output codec : " << ffmpegErrorText(error);
      return error;
    }
    return 0;
  }
}

// Writes nowhere; seekable, so that a muxer that needs to seek in its file
// sets itself up as for a real one.
// FFmpeg 5.1 declares the write callback without const.
int discardWrite(void* /*opaque*/, std::uint8_t* /*data*/, int size) { return size; }
std::int64_t noSeek(void* /*opaque*/, std::int64_t /*offset*/, int /*whence*/) { return 0; }

struct TrialOutputDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr) {
      av_freep(&context->pb->buffer);
      avio_context_free(&context->pb);
    }
    avformat_free_context(context);
  }
};
using TrialOutputPtr = std::unique_ptr<AVFormatContext, TrialOutputDeleter>;

// Picture codecs an ID3v2 tag can name (its APIC frame needs a MIME type).
bool id3v2TakesPicture(AVCodecID codec) {
  return codec == AV_CODEC_ID_PNG || codec == AV_CODEC_ID_MJPEG || codec == AV_CODEC_ID_BMP ||
         codec == AV_CODEC_ID_GIF || codec == AV_CODEC_ID_TIFF;
}

// Whether `muxer` sets itself up for the streams that `addStreams` creates in
// a context of it, tried on an output that writes nowhere; true when the trial
// itself cannot be made (the real set-up then tells).
template <typename AddStreams>
bool muxerSetsUp(const AVOutputFormat* muxer, AddStreams addStreams) {
  AVFormatContext* made = nullptr;
  if (avformat_alloc_output_context2(&made, muxer, nullptr, nullptr) < 0 || made == nullptr) return true;
  TrialOutputPtr trial(made);
  constexpr int kTrialBufferBytes = 4096;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kTrialBufferBytes));
  if (buffer == nullptr) return true;
  trial->pb = avio_alloc_context(buffer, kTrialBufferBytes, 1, nullptr, nullptr, discardWrite, noSeek);
  if (trial->pb == nullptr) {
    av_free(buffer);
    return true;
  }
  if (!addStreams(made)) return true;
  const FfmpegLogMute mute;
  return avformat_init_output(made, nullptr) >= 0;
}

// Whether `muxer` can write a copy of `source` beside the encoded audio. The
// MP3 writer checks its pictures only at the end, so its rule is checked here.
bool muxerHoldsStream(const AVOutputFormat* muxer, const AVCodecContext* encoder, const AVStream* source) {
  if ((muxer->flags & AVFMT_NOFILE) != 0) return true;
  if (std::strcmp(muxer->name, "mp3") == 0) {
    return source->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           (source->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 && id3v2TakesPicture(source->codecpar->codec_id);
  }
  return muxerSetsUp(muxer, [&](AVFormatContext* trial) {
    AVStream* audio = avformat_new_stream(trial, nullptr);
    AVStream* copied = avformat_new_stream(trial, nullptr);
    if (audio == nullptr || copied == nullptr || avcodec_parameters_from_context(audio->codecpar, encoder) < 0) {
      return false;
    }
    audio->time_base = AVRational{1, encoder->sample_rate};
    return copyStreamSettings(copied, source, muxer) >= 0;
  });
}

// Whether the muxer named like the input's demuxer can hold the input's audio
// codec: the MPEG audio reader is named "mp3" for MP2 files too, whose writer
// takes MP3 only.
bool muxerTakesInputAudio(const AVOutputFormat* muxer, const AVCodecContext* decoder) {
  if ((muxer->flags & AVFMT_NOFILE) != 0) return true;
  return muxerSetsUp(muxer, [&](AVFormatContext* trial) {
    AVStream* audio = avformat_new_stream(trial, nullptr);
    if (audio == nullptr || avcodec_parameters_from_context(audio->codecpar, decoder) < 0) return false;
    audio->codecpar->codec_tag = 0;
    audio->time_base = AVRational{1, std::max(decoder->sample_rate, 1)};
    return true;
  });
}

std::string describeStream(const AVStream* stream) {
  const char* type = av_get_media_type_string(stream->codecpar->codec_type);
  return std::string(type != nullptr ? type : "unknown") + " " + avcodec_get_name(stream->codecpar->codec_id);
}

// The input's chapters, with their titles; muxers without chapters ignore
// them. 0 or AVERROR(ENOMEM).
int copyChapters(AVFormatContext* output, const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_chapters; ++i) {
    const AVChapter* source = input->chapters[i];
    auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (chapter == nullptr) return AVERROR(ENOMEM);
    chapter->id = source->id;
    chapter->time_base = source->time_base;
    chapter->start = source->start;
    chapter->end = source->end;
    if (av_dict_copy(&chapter->metadata, source->metadata, 0) < 0 ||
        av_dynarray_add_nofree(&output->chapters, reinterpret_cast<int*>(&output->nb_chapters), chapter) < 0) {
      av_dict_free(&chapter->metadata);
      av_free(chapter);
      return AVERROR(ENOMEM);
    }
  }
  return 0;
}

// A broadcast-wave input keeps its bext chunk in WAV output (whose rate is
// the input's, so its time reference holds). The WAV reader gives some of
// its fields under general names (the description as "comment", the
// originator as "encoded_by", ...), which the writer does not read back; the
// comment meanwhile names the processing too.
void keepBroadcastWave(FfmpegState& state, const AVOutputFormat* muxer) {
  AVDictionary** tags = &state.outputFormat->metadata;
  state.writeBroadcastWave =
      std::strcmp(muxer->name, "wav") == 0 && av_dict_get(*tags, "time_reference", nullptr, 0) != nullptr;
  if (!state.writeBroadcastWave) return;
  static constexpr std::pair<const char*, const char*> kReaderNames[] = {{"description", "comment"},
                                                                          {"originator", "encoded_by"},
                                                                          {"origination_date", "date"},
                                                                          {"origination_time", "creation_time"}};
  for (const auto& [field, readerName] : kReaderNames) {
    const AVDictionaryEntry* read = av_dict_get(state.inputFormat->metadata, readerName, nullptr, 0);
    if (av_dict_get(*tags, field, nullptr, 0) == nullptr && read != nullptr) av_dict_set(tags, field, read->value, 0);
  }
}

// Steps after the muxer context exists; a failure leaves the caller to
// release what was made.
int openOutputParts(FfmpegState& state, const AVOutputFormat*& muxer, CodecContextPtr& encoder) {
  AVFormatContext* output = state.outputFormat.get();
  AVFormatContext* input = state.inputFormat.get();
  const AVCodecContext* decoder = state.decoder.get();

  AVCodecID codecId = AV_CODEC_ID_NONE;
  muxer = nullptr;
  if (state.keepInputContainer) {
    muxer = muxerNamed(input->iformat->name);
    if (muxer != nullptr && !muxerTakesInputAudio(muxer, decoder)) {
      VLOG(LogLevel::VERB) << "Output format " << muxer->name << " cannot hold " << avcodec_get_name(decoder->codec_id)
                           << " audio; the output name chooses the format";
      muxer = nullptr;
      state.keepInputContainer = false;
    } else if (muxer != nullptr) {
      codecId = decoder->codec_id;
    } else {
      VLOG(LogLevel::WARN) << "Did not find output format matching input format";
      state.keepInputContainer = false;
    }
  }
  if (muxer == nullptr) {
    muxer = av_guess_format(nullptr, state.outputName.c_str(), nullptr);
    if (muxer == nullptr) {
      VLOG(LogLevel::ERROR) << "Could not find output file format";
      return AVERROR_EXIT;
    }
    codecId = av_guess_codec(muxer, nullptr, state.outputName.c_str(), nullptr, AVMEDIA_TYPE_AUDIO);
    if (codecId == AV_CODEC_ID_NONE) {
      VLOG(LogLevel::VERB5) << "Can not guess codec from output filename, taking same as input";
      codecId = decoder->codec_id;
    }
  }
  output->oformat = muxer;

  const AVCodec* codec = nullptr;
  bool fdkAac = false;
  if (codecId == AV_CODEC_ID_AAC) {
    codec = avcodec_find_encoder_by_name("libfdk_aac");
    fdkAac = codec != nullptr;
    if (!fdkAac) {
      VLOG(LogLevel::WARN) << "Bad AAC encoding library";
      codec = avcodec_find_encoder(codecId);
    }
  } else if (codecId == AV_CODEC_ID_VORBIS) {
    codec = avcodec_find_encoder_by_name("libvorbis");
    if (codec == nullptr) codec = avcodec_find_encoder(codecId);
  } else {
    codec = avcodec_find_encoder(codecId);
  }
  if (codec == nullptr) {
    VLOG(LogLevel::ERROR) << "Could not find encoder";
    return AVERROR_EXIT;
  }

  output->url = av_strdup(state.outputName.c_str());
  if (output->url == nullptr) {
    VLOG(LogLevel::ERROR) << "Not enough memory to copy url";
    return AVERROR(ENOMEM);
  }

  av_dict_copy(&output->metadata, input->metadata, 0);
  // The Ogg reader gives the file's comments (title, artist ...) as tags of
  // its audio stream; writers that read tags from the container only (MP3,
  // FLAC, MP4, WAV) would drop them.
  if (std::strcmp(input->iformat->name, "ogg") == 0) {
    av_dict_copy(&output->metadata, input->streams[state.audioStreamIndex]->metadata, AV_DICT_DONT_OVERWRITE);
  }
  const bool hasComment = av_dict_get(output->metadata, "comment", nullptr, 0) != nullptr;
  const std::string processing = commentText(state);
  const std::string comment = (hasComment ? "\n" : "") + processing;
  av_dict_set(&output->metadata, "comment", comment.c_str(), AV_DICT_APPEND);
  if (int error = copyChapters(output, input); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not copy chapters: " << ffmpegErrorText(error);
    return error;
  }

  const bool singleStreamMuxer = std::strcmp(muxer->name, "wav") == 0 || std::strcmp(muxer->name, "flac") == 0;
  state.audioOnly = (input->nb_streams >= 2 && singleStreamMuxer) ? 1 : 0;
  if (state.audioOnly != 0) VLOG(LogLevel::INFO) << "WAV output -> single stream. Others are lost";

  // The encoder first: whether the muxer can hold a copied stream beside the
  // audio depends on the audio it gets.
  if (int error = openEncoder(state, codec, fdkAac, muxer, encoder); error != 0) return error;
  const AVStream* inputAudio = input->streams[state.audioStreamIndex];
  keepBroadcastWave(state, muxer);

  AVStream* audioStream = nullptr;
  bool timedStreamsCopied = false;
  state.outputStreamOf.assign(input->nb_streams, -1);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVMediaType type = state.streams[i].decoder->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO) {
      audioStream = avformat_new_stream(output, nullptr);
      if (audioStream == nullptr) {
        VLOG(LogLevel::ERROR) << "Could not allocate output stream";
        return -1;
      }
      setAudioStreamTags(&audioStream->metadata, input->streams[i], muxer, processing);
      audioStream->disposition = input->streams[i]->disposition;
      state.outputStreamOf[i] = audioStream->index;
      state.audioOutputIndex = audioStream->index;
    } else if (type == AVMEDIA_TYPE_UNKNOWN) {
      VLOG(LogLevel::ERROR) << "Elementary stream " << i << " is of unknown type, cannot proceed";
      return -1;
    } else if (state.audioOnly != 0) {
      VLOG(LogLevel::VERB2) << "Stream " << i << " dropped";
    } else if (!muxerHoldsStream(muxer, encoder.get(), input->streams[i])) {
      VLOG(LogLevel::WARN) << "Stream " << i << " (" << describeStream(input->streams[i])
                           << ") cannot be kept in " << nameOrNull(muxer->name) << " output, dropped";
    } else {
      AVStream* copied = avformat_new_stream(output, nullptr);
      if (copied == nullptr) {
        VLOG(LogLevel::ERROR) << "Could not allocate output stream";
        return -1;
      }
      if (copyStream(copied, input->streams[i], muxer, i) != 0) return -1;
      state.outputStreamOf[i] = copied->index;
      timedStreamsCopied = timedStreamsCopied || isTimed(copied);
    }
  }

  audioStream->time_base = AVRational{1, encoder->sample_rate};
  // Copied packets keep their timestamps, so the audio starts where the
  // input's did (in the encoder's time base, that of the frames); alone it
  // starts at 0.
  state.audioStartPts = timedStreamsCopied && inputAudio->start_time != AV_NOPTS_VALUE
                            ? av_rescale_q(inputAudio->start_time, inputAudio->time_base, encoder->time_base)
                            : 0;
  if (int error = avcodec_parameters_from_context(audioStream->codecpar, encoder.get()); error < 0) {
    VLOG(LogLevel::ERROR) << "Could not initialize stream parameters : " << ffmpegErrorText(error);
    return error;
  }
  return 0;
}

}  // namespace

int FileProcessor::openOutput(FfmpegState& state) {
  int error = 0;
  AVIOContext* file = state.pendingOutput.open(state.outputName, error);
  if (file == nullptr) return error;
  state.outputFormat.reset(avformat_alloc_context());
  if (!state.outputFormat) {
    state.pendingOutput.discard();
    VLOG(LogLevel::ERROR) << "Could not allocate output format context";
    return AVERROR(ENOMEM);
  }
  // The pending output owns the I/O context and closes it, also when the
  // container context goes first.
  state.outputFormat->pb = file;
  state.outputFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The I/O layer's buffer is written when full, not after every packet: a
  // 64-frame PCM packet per write call would cost more than the encoding.
  state.outputFormat->flush_packets = 0;

  const AVOutputFormat* muxer = nullptr;
  CodecContextPtr encoder;
  if (int error = openOutputParts(state, muxer, encoder); error != 0) {
    // The stream failures leave the container for the loop's release; the
    // others release it here. Either way it goes before the run returns.
    if (error != -1) state.outputFormat.reset();
    return error;
  }
  state.encoder = std::move(encoder);

  if (loggerAdmits(LogLevel::VERB5)) av_dump_format(state.outputFormat.get(), 0, state.outputName.c_str(), 1);
  if (loggerAdmits(LogLevel::VERB)) {
    char layout[kChannelLayoutTextBytes] = {};
    av_channel_layout_describe(&state.encoder->ch_layout, layout, sizeof layout);
    VLOG(LogLevel::VERB) << "Out Format: " << nameOrNull(muxer->long_name);
    VLOG(LogLevel::VERB) << "  sample-rate: " << state.encoder->sample_rate;
    VLOG(LogLevel::VERB) << "  layout     : " << layout;
    VLOG(LogLevel::VERB) << "  sample_fmt : " << nameOrNull(av_get_sample_fmt_name(state.encoder->sample_fmt));
  }
  return 0;
}

}  // namespace vornix
