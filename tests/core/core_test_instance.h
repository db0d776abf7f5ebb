#pragma once

// A real processing instance of the stand-in library, made through the
// holder, for tests of the parts that feed it audio.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/process_instance.h"

namespace vornix::test {

// A private state folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/core_test_XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An instance for chunkFrames-frame chunks whose limiter looks ahead
// delayFrames frames; null when the library refused.
inline std::shared_ptr<ProcessInstance> makeInstance(const std::filesystem::path& statePath,
                                                     unsigned chunkFrames, unsigned delayFrames) {
  auto holder = std::make_shared<ProcessInstance>();
  holder->library->vornix_SetParameter(holder->parameters, "ESTIMATED_DELAY_FRAMES",
                                       std::to_string(delayFrames).c_str());
  if (!ProcessInstance::create(*holder, statePath, 0, chunkFrames)) return nullptr;
  return holder;
}

}  // namespace vornix::test
