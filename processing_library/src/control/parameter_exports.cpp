// Parameters handles. Values may be secrets: they are never logged or recorded.
#include <cstdlib>
#include <cstring>

#include "common/call_record.h"
#include "control/parameters.h"
#include "vornix.h"

using namespace vornix::stub;

namespace {

// Allocated with malloc because vornix_FreeParameterValue releases it with free; the extra byte
// holds the terminator. Null when memory runs out.
char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

extern "C" {

ParametersHandle vornix_NewParameters(void) {
  recordCall("vornix_NewParameters");
  return static_cast<ParametersHandle>(parameterRegistry().add(std::make_shared<Parameters>()));
}

void vornix_FreeParameters(ParametersHandle parameters) {
  recordCall("vornix_FreeParameters");
  parameterRegistry().remove(parameters);
}

int vornix_SetParameter(ParametersHandle parameters, const char* key, const char* value) {
  recordCall("vornix_SetParameter", key == nullptr ? "(null)" : key);
  const auto found = parameterRegistry().find(parameters);
  // An empty key is refused here, while vornix_GetParameter looks it up like any other key.
  if (found == nullptr || key == nullptr || *key == '\0') return -1;
  // A null value is stored as empty text, so the key then exists but reads as off through flag().
  found->set(key, value == nullptr ? "" : value);
  return 0;
}

// The caller owns the returned copy and must give it to vornix_FreeParameterValue. Null stands for
// an unknown handle, a null key, a key not set or a failed allocation; a key set to empty text
// gives an empty string instead.
char* vornix_GetParameter(ParametersHandle parameters, const char* key) {
  recordCall("vornix_GetParameter", key == nullptr ? "(null)" : key);
  const auto found = parameterRegistry().find(parameters);
  if (found == nullptr || key == nullptr) return nullptr;
  const auto value = found->get(key);
  return value ? copyText(*value) : nullptr;
}

void vornix_FreeParameterValue(char* value) {
  recordCall("vornix_FreeParameterValue");
  std::free(value);
}

// Takes the callbacks as a full set: a single null one, or a non-null reserved, returns -1 and
// leaves earlier callbacks in place. Only user may be null.
int vornix_SetPresetManager(ParametersHandle parameters, vornix_PresetLoadCallback load,
                            vornix_PresetFreeStringCallback freeString,
                            vornix_PresetSaveCallback save, vornix_PresetExistsCallback exists,
                            vornix_PresetListCallback list, vornix_PresetFreeListCallback freeList,
                            vornix_PresetRemoveCallback remove, vornix_PresetRenameCallback rename,
                            void* reserved, void* user) {
  recordCall("vornix_SetPresetManager");
  const auto found = parameterRegistry().find(parameters);
  if (found == nullptr || reserved != nullptr || load == nullptr || freeString == nullptr ||
      save == nullptr || exists == nullptr || list == nullptr || freeList == nullptr ||
      remove == nullptr || rename == nullptr) {
    return -1;
  }
  // The braces follow the field order of PresetCallbacks, so a reordered field must be moved here
  // too.
  found->setPresetCallbacks({load, freeString, save, exists, list, freeList, remove, rename, user});
  return 0;
}

}  // extern "C"
