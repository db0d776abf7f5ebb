/*
 * Connects FFmpeg's buffered output to a plain descriptor through a write and a seek callback. The
 * constructor gives FFmpeg the address of descriptor_, so both callbacks read the number from the
 * object itself, which must outlive every use of the context. Bytes gather in the buffer and reach
 * writeAll when FFmpeg empties it, as flush() makes it do.
 */
#include "file_processor/descriptor_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace vornix {

namespace {

constexpr int kBufferBytes = 64 * 1024;

// FFmpeg 7 passes the data as const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const std::uint8_t*;
#else
using WrittenBytes = std::uint8_t*;
#endif

int writeAll(void* opaque, WrittenBytes data, int size) {
  const int descriptor = *static_cast<const int*>(opaque);
  int written = 0;
  // write() may take only part: if 40000 of 65536 bytes go out, the next pass offers the remaining
  // 25536.
  while (written < size) {
    const ssize_t result = ::write(descriptor, data + written, static_cast<std::size_t>(size - written));
    if (result < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    written += static_cast<int>(result);
  }
  return written;
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
  const int descriptor = *static_cast<const int*>(opaque);
  // A size query, not a move: the file position stays as it is.
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return AVERROR(errno);
    return status.st_size;
  }
  const off_t position = ::lseek(descriptor, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}

}  // namespace

DescriptorOutput::DescriptorOutput(int descriptor) : descriptor_(descriptor) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer == nullptr) return;
  context_ = avio_alloc_context(buffer, kBufferBytes, 1, &descriptor_, nullptr, writeAll, seekTo);
  // On failure the buffer still belongs to this constructor.
  if (context_ == nullptr) av_free(buffer);
}

DescriptorOutput::~DescriptorOutput() {
  if (context_ == nullptr) return;
  // Freed through the context, since FFmpeg may have replaced the original buffer;
  // avio_context_free leaves it alone.
  av_freep(&context_->buffer);
  avio_context_free(&context_);
}

int DescriptorOutput::flush() {
  if (context_ == nullptr) return AVERROR(ENOMEM);
  avio_flush(context_);
  return context_->error;
}

}  // namespace vornix
