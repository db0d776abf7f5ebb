/*
 * Turns settings into JSON and back, and holds the built-in presets. Reading goes from text
 * through the parser to settingsFromJson, which starts from the defaults, checks each value it
 * finds and gives up on the first bad one, so a caller gets either complete settings or none.
 */
#include "control/settings.h"

#include <cmath>
#include <cstdint>

namespace vornix::stub {
namespace {

struct BuiltinPreset {
  const char* name;
  Settings settings;
};

// Each row gives input gain, ceiling and R128 in the field order of Settings: "Loud" is +6 dB in,
// a -0.5 dB ceiling and R128 off.
constexpr BuiltinPreset kBuiltins[] = {
    {"Default", {0.0, -1.0, false}},
    {"Gentle", {-3.0, -2.0, false}},
    {"Loud", {6.0, -0.5, false}},
    {"R128", {0.0, -1.0, true}},
};

// Both bounds are allowed, so a gain of exactly 24 passes and 24.1 does not.
bool numberInRange(const nlohmann::ordered_json& value, double low, double high) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && number >= low && number <= high;
}

// Finds path in tree; null when any step is missing.
const nlohmann::ordered_json* child(const nlohmann::ordered_json& tree,
                                    std::initializer_list<const char*> path) {
  const nlohmann::ordered_json* node = &tree;
  for (const char* key : path) {
    // A parent that is not an object counts as a missing step: {"in":5} has no gain to find.
    if (!node->is_object()) return nullptr;
    const auto found = node->find(key);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node;
}

}  // namespace

nlohmann::ordered_json jsonNumber(double value) {
  // Below 9.0e15 a double still holds whole numbers exactly and the cast fits 64 bits; 2.5 or 1e16
  // stays a double.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

std::optional<Settings> builtinPreset(std::string_view name) {
  for (const auto& preset : kBuiltins) {
    if (name == preset.name) return preset.settings;
  }
  return std::nullopt;
}

const std::vector<std::string>& builtinPresetNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const auto& preset : kBuiltins) list.emplace_back(preset.name);
    return list;
  }();
  return names;
}

bool validGain(const nlohmann::ordered_json& value) {
  return numberInRange(value, kMinGainDb, kMaxGainDb);
}

bool validCeiling(const nlohmann::ordered_json& value) {
  return numberInRange(value, kMinCeilingDb, kMaxCeilingDb);
}

nlohmann::ordered_json settingsJson(const Settings& settings) {
  nlohmann::ordered_json tree = nlohmann::ordered_json::object();
  // Indexing creates the missing objects on the way, and ordered_json keeps this order in the
  // text.
  tree["in"]["gain"] = jsonNumber(settings.inputGainDb);
  tree["limiter"]["ceiling"] = jsonNumber(settings.ceilingDb);
  tree["settings"]["r128"]["on"] = settings.r128On;
  return tree;
}

std::string presetText(const Settings& settings) { return settingsJson(settings).dump(); }

std::optional<Settings> settingsFromJson(const nlohmann::ordered_json& tree) {
  if (!tree.is_object()) return std::nullopt;
  Settings settings;
  if (const auto* gain = child(tree, {"in", "gain"})) {
    // A key that is present must be valid: a gain of 30 or "3" rejects the whole tree instead of
    // falling back to the default.
    if (!validGain(*gain)) return std::nullopt;
    settings.inputGainDb = gain->get<double>();
  }
  if (const auto* ceiling = child(tree, {"limiter", "ceiling"})) {
    if (!validCeiling(*ceiling)) return std::nullopt;
    settings.ceilingDb = ceiling->get<double>();
  }
  if (const auto* r128 = child(tree, {"settings", "r128", "on"})) {
    if (!r128->is_boolean()) return std::nullopt;
    settings.r128On = r128->get<bool>();
  }
  return settings;
}

std::optional<Settings> settingsFromPresetText(const std::string& text) {
  const auto tree = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Without exceptions, malformed text comes back as a discarded value. Valid JSON that is no
  // object, such as 3, is refused in settingsFromJson.
  if (tree.is_discarded()) return std::nullopt;
  return settingsFromJson(tree);
}

}  // namespace vornix::stub
