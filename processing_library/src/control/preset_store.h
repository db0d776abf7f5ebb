// Where user presets live: the host's callbacks, a folder of the state path,
// or memory. Built-in presets are not stored here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vornix::stub {

// User presets a store takes: with names of at most kMaxPresetNameBytes, a
// list of them always fits every port's answer bound (under 1 MiB, where
// the TCP JSON port and the relay take 4 MiB).
inline constexpr std::size_t kMaxUserPresets = 1000;
inline constexpr std::size_t kMaxPresetNameBytes = 255;  // a file name's limit

struct PresetListing {
  std::vector<std::string> names;
  bool more = false;  // the store holds presets beyond these
};

class PresetStore {
 public:
  virtual ~PresetStore() = default;

  // The preset text, or nullopt when no preset of that name is stored.
  virtual std::optional<std::string> load(const std::string& name) = 0;
  virtual bool save(const std::string& name, const std::string& text) = 0;
  virtual bool exists(const std::string& name) = 0;
  virtual bool remove(const std::string& name) = 0;
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  // At most maxNames of the stored presets' names.
  virtual PresetListing list(std::size_t maxNames) = 0;
  // How many presets are stored, counted no further than upTo.
  virtual std::size_t count(std::size_t upTo) {
    const PresetListing listing = list(upTo);
    return listing.more ? upTo : listing.names.size();
  }

  // Whether a name may be used at all in this store.
  virtual bool acceptsName(const std::string& name) const { return isAcceptablePresetName(name); }

  // Not empty, at most kMaxPresetNameBytes, no control character (one would
  // forge lines in logs and break the line-based JSON port's peers).
  static bool isAcceptablePresetName(const std::string& name);
};

// The library's own storages (folder and memory) take plain file names only:
// acceptable names without '/', and not "." or "..".
bool isPlainPresetName(const std::string& name);

}  // namespace vornix::stub
