/*
 * Forwards preset operations to the host's C callbacks, passing the host's user pointer along, and
 * turns their results into C++ values. Memory the host returns is held only until it has been
 * copied.
 */
#include "control/callback_preset_store.h"

#include <memory>

namespace vornix::stub {

CallbackPresetStore::CallbackPresetStore(const PresetCallbacks& callbacks)
    : callbacks_(callbacks) {}

// The host's callbacks answer 0 for yes/done and -1 for no/failed.
std::optional<std::string> CallbackPresetStore::load(const std::string& name) {
  // The load callback is thus asked only for names the host says it has.
  if (!exists(name)) return std::nullopt;
  const auto freeText = callbacks_.freeString;
  // unique_ptr does not call its deleter on null, so the free callback never sees a failed load.
  // The returned string is copied before the host's text is freed.
  std::unique_ptr<char, decltype(freeText)> text(callbacks_.load(name.c_str(), callbacks_.user),
                                                 freeText);
  if (text == nullptr) return std::nullopt;
  return std::string(text.get());
}

bool CallbackPresetStore::save(const std::string& name, const std::string& text) {
  return callbacks_.save(name.c_str(), text.c_str(), callbacks_.user) == 0;
}

bool CallbackPresetStore::exists(const std::string& name) {
  return callbacks_.exists(name.c_str(), callbacks_.user) == 0;
}

bool CallbackPresetStore::remove(const std::string& name) {
  return callbacks_.remove(name.c_str(), callbacks_.user) == 0;
}

bool CallbackPresetStore::rename(const std::string& from, const std::string& to) {
  return callbacks_.rename(from.c_str(), to.c_str(), callbacks_.user) == 0;
}

PresetListing CallbackPresetStore::list(std::size_t maxNames) {
  PresetListing listing;
  const auto freeList = callbacks_.freeList;
  std::unique_ptr<char*, decltype(freeList)> list(callbacks_.list(callbacks_.user), freeList);
  if (list == nullptr) return listing;
  // The array has no length; a null entry must end it.
  for (char** entry = list.get(); *entry != nullptr; ++entry) {
    // A name no request could use is not offered either.
    std::string name(*entry);
    if (!acceptsName(name)) continue;
    // Tested before adding, so more is set only when a further usable name exists: with maxNames 2
    // and exactly two such names it stays false.
    if (listing.names.size() == maxNames) {
      listing.more = true;
      break;
    }
    listing.names.push_back(std::move(name));
  }
  return listing;
}

}  // namespace vornix::stub
