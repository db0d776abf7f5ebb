// Metadata and preset notifications.
#include <cstdlib>

#include "common/call_record.h"
#include "common/library_log.h"
#include "common/test_knobs.h"
#include "control/instance.h"
#include "vornix.h"

using namespace vornix::stub;

namespace {

constexpr vornix_MetadataInfo kSupportedMetadata[] = {
    {"INPUT_FILENAME", "Name of the file being processed"},
    {"TITLE", "Title of the programme"},
    {"ARTIST", "Artist"},
    {"ALBUM", "Album"},
    {"COMMENT", "Free comment"},
};

}  // namespace

extern "C" {

int vornix_SetMetadata(ProcessHandle instance, const char* key, const char* value) {
  recordCall("vornix_SetMetadata", key == nullptr ? "(null)" : key);
  const auto found = findInstance(instance);
  if (found == nullptr || key == nullptr || value == nullptr) return -1;
  found->setMetadata(key, value);
  libraryLog(kVerb2, std::string("Metadata ") + key + " set");
  return 0;
}

int vornix_SetMetadataMulti(ProcessHandle instance, const char* const* keysAndValues) {
  recordCall("vornix_SetMetadataMulti");
  const auto found = findInstance(instance);
  if (found == nullptr || keysAndValues == nullptr) return -1;
  for (const char* const* pair = keysAndValues; *pair != nullptr; pair += 2) {
    // A key without its value ends the list early: refuse rather than read past it.
    if (pair[1] == nullptr) return -1;
    found->setMetadata(pair[0], pair[1]);
  }
  return 0;
}

vornix_MetadataInfo* vornix_GetMetadataInfos(ProcessHandle instance) {
  recordCall("vornix_GetMetadataInfos");
  if (findInstance(instance) == nullptr) return nullptr;
  constexpr std::size_t count = std::size(kSupportedMetadata);
  auto* list = static_cast<vornix_MetadataInfo*>(std::calloc(count + 1, sizeof(vornix_MetadataInfo)));
  if (list == nullptr) return nullptr;
  // calloc leaves the closing {null, null} entry; the knob leaves only that.
  if (!knobEnabled("NO_METADATA_INFOS")) {
    for (std::size_t i = 0; i < count; ++i) list[i] = kSupportedMetadata[i];
  }
  return list;
}

void vornix_FreeMetadataInfos(ProcessHandle /*instance*/, vornix_MetadataInfo* infos) {
  recordCall("vornix_FreeMetadataInfos");
  std::free(infos);
}

int vornix_PresetManager_InformChange(ProcessHandle instance, const char* name) {
  recordCall("vornix_PresetManager_InformChange", name == nullptr ? "(null)" : name);
  const auto found = findInstance(instance);
  if (found == nullptr || name == nullptr) return -1;
  found->control()->informPresetChanged(name);
  return 0;
}

}  // extern "C"
