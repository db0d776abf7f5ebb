// The C callbacks through which the library reaches a FolderPresetManager
// (passed as the user pointer). Texts and lists handed out are malloc'd and
// come back through the matching free callback. Called on any library thread.
#pragma once

#include "pipe_processors/folder_preset_manager.h"

namespace vornix {

// Never null: "" when the preset cannot be read (null only if malloc fails).
char* presetLoadCallback(const char* name, void* user);
void presetFreeStringCallback(char* text);
// 0 = done, -1 = failed.
int presetSaveCallback(const char* name, const char* content, void* user);
int presetExistsCallback(const char* name, void* user);
int presetRemoveCallback(const char* name, void* user);
int presetRenameCallback(const char* from, const char* to, void* user);
// A null-terminated array of names (only the null entry when there are none).
char** presetListCallback(void* user);
void presetFreeListCallback(char** list);

}  // namespace vornix
