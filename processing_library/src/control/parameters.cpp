/*
 * Keeps the texts and preset callbacks of a handle behind one mutex; reads return copies, so no
 * caller holds a reference into data that another thread may be changing.
 */
#include "control/parameters.h"

namespace vornix::stub {

std::optional<std::string> ParameterSnapshot::value(const std::string& key) const {
  const auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

// A missing key is off as well, while texts such as "false" or "00" are on.
bool ParameterSnapshot::flag(const std::string& key) const {
  const auto text = value(key);
  return text && !text->empty() && *text != "0";
}

void Parameters::set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  data_.values[key] = value;
}

std::optional<std::string> Parameters::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.value(key);
}

void Parameters::setPresetCallbacks(const PresetCallbacks& callbacks) {
  std::lock_guard lock(mutex_);
  data_.presetCallbacks = callbacks;
}

ParameterSnapshot Parameters::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

// Built on first use, which the language makes thread-safe.
HandleRegistry<Parameters>& parameterRegistry() {
  static HandleRegistry<Parameters> registry;
  return registry;
}

}  // namespace vornix::stub
