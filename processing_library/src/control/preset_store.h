// Where user presets live: the host's callbacks, a folder of the state path,
// or memory. Built-in presets are not stored here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vornix::stub {

class PresetStore {
 public:
  virtual ~PresetStore() = default;

  // The preset text, or nullopt when no preset of that name is stored.
  virtual std::optional<std::string> load(const std::string& name) = 0;
  virtual bool save(const std::string& name, const std::string& text) = 0;
  virtual bool exists(const std::string& name) = 0;
  virtual bool remove(const std::string& name) = 0;
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  virtual std::vector<std::string> list() = 0;

  // Whether a name may be used at all in this store.
  virtual bool acceptsName(const std::string& name) const { return !name.empty(); }
};

// The library's own storages (folder and memory) take plain file names only:
// no '/', not "." or "..", not empty.
bool isPlainPresetName(const std::string& name);

}  // namespace vornix::stub
