// The settings a preset holds, their valid ranges, the built-in presets and
// the preset text (compact JSON) that stores them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornix::stub {

struct Settings {
  double inputGainDb = 0.0;
  double ceilingDb = -1.0;
  bool r128On = false;

  bool operator==(const Settings&) const = default;
};

inline constexpr double kMinGainDb = -60.0;
inline constexpr double kMaxGainDb = 24.0;
inline constexpr double kMinCeilingDb = -20.0;
inline constexpr double kMaxCeilingDb = 0.0;
inline constexpr const char* kDefaultPresetName = "Default";

// Whole numbers as JSON integers (gain -30 prints as -30, not -30.0).
nlohmann::ordered_json jsonNumber(double value);

// The settings of a built-in preset, or nullopt for any other name.
std::optional<Settings> builtinPreset(std::string_view name);
const std::vector<std::string>& builtinPresetNames();

// {"in":{"gain":..},"limiter":{"ceiling":..},"settings":{"r128":{"on":..}}}
std::string presetText(const Settings& settings);
// Missing keys keep the defaults; wrong types or out-of-range values: nullopt.
std::optional<Settings> settingsFromPresetText(const std::string& text);
std::optional<Settings> settingsFromJson(const nlohmann::ordered_json& tree);
nlohmann::ordered_json settingsJson(const Settings& settings);

bool validGain(const nlohmann::ordered_json& value);
bool validCeiling(const nlohmann::ordered_json& value);

}  // namespace vornix::stub
