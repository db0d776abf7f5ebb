// Measures the processing library alone on a raw stereo float file: each
// 64-frame block is copied into the instance's input buffer and processed,
// with no pipe or stdio in between. Prints the seconds spent and the block
// count, so the pipe benchmark can subtract the library's share.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "vornix.h"

namespace {

constexpr std::size_t kBlockSamples = 128;
constexpr std::size_t kBlockBytes = kBlockSamples * sizeof(float);

// The file mapped read-only for the process's life.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
      size_ = static_cast<std::size_t>(status.st_size);
      void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (mapped != MAP_FAILED) data_ = static_cast<const char*>(mapped);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s <raw stereo float file>\n", argv[0]);
    return 1;
  }
  const MappedFile input(argv[1]);
  if (input.data() == nullptr) {
    std::fprintf(stderr, "Cannot map '%s'\n", argv[1]);
    return 1;
  }
  ParametersHandle parameters = vornix_NewParameters();
  ProcessHandle instance = vornix_InitProcess3("", parameters, 64);
  if (instance == nullptr) {
    std::fprintf(stderr, "Cannot create the processing instance\n");
    vornix_FreeParameters(parameters);
    return 1;
  }
  const std::size_t blocks = input.size() / kBlockBytes;
  float* in = vornix_GetBufferIn(instance);
  float* out = vornix_GetBufferOut(instance);
  float sink = 0.0f;  // keeps the output observed
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t block = 0; block < blocks; ++block) {
    std::memcpy(in, input.data() + block * kBlockBytes, kBlockBytes);
    vornix_ProcessAudio(instance, in, out);
    sink += out[block % kBlockSamples];
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %zu %g\n", seconds, blocks, static_cast<double>(sink) * 0.0);
  vornix_ExitProcess(instance);
  vornix_FreeParameters(parameters);
  return 0;
}
