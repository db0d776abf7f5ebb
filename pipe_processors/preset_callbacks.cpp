/*
 * C callbacks that carry preset requests from the library to the FolderPresetManager passed as the
 * user pointer, which must outlive the instance using them. Names arrive as C strings and become
 * paths; results go back as status codes or malloc memory, which the two free callbacks release.
 */
#include "pipe_processors/preset_callbacks.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vornix {

namespace {

FolderPresetManager& managerOf(void* user) { return *static_cast<FolderPresetManager*>(user); }

// A null name becomes the empty path, which every operation refuses.
std::filesystem::path nameToPath(const char* name) {
  return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

// Uses malloc because presetFreeStringCallback and presetFreeListCallback release with free. Null
// when memory runs out.
char* mallocCopy(const char* text) {
  const std::size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// 0 means success, so presetExistsCallback answers 0 for a preset that exists and -1 for one that
// does not.
int toStatus(bool done) { return done ? 0 : -1; }

}  // namespace

// No exception may cross back into the library: every callback catches all.

char* presetLoadCallback(const char* name, void* user) {
  try {
    const std::string content = managerOf(user).load(nameToPath(name));
    return mallocCopy(content.c_str());  // stops at the first zero byte
  } catch (...) {
    // A failed load reads as an empty text; null is returned only when malloc fails.
    return mallocCopy("");
  }
}

void presetFreeStringCallback(char* text) { std::free(text); }

int presetSaveCallback(const char* name, const char* content, void* user) {
  if (content == nullptr) return -1;
  try {
    return toStatus(managerOf(user).save(nameToPath(name), std::string(content)));
  } catch (...) {
    return -1;
  }
}

int presetExistsCallback(const char* name, void* user) {
  try {
    return toStatus(managerOf(user).exists(nameToPath(name)));
  } catch (...) {
    return -1;
  }
}

int presetRemoveCallback(const char* name, void* user) {
  try {
    return toStatus(managerOf(user).remove(nameToPath(name)));
  } catch (...) {
    return -1;
  }
}

int presetRenameCallback(const char* from, const char* to, void* user) {
  try {
    return toStatus(managerOf(user).rename(nameToPath(from), nameToPath(to)));
  } catch (...) {
    return -1;
  }
}

char** presetListCallback(void* user) {
  std::vector<std::filesystem::path> names;
  try {
    names = managerOf(user).list();
  } catch (...) {
    names.clear();
  }
  // One extra pointer for the closing null: two names take three. With no names, or after an
  // exception, the list holds just that null.
  auto** list = static_cast<char**>(std::malloc((names.size() + 1) * sizeof(char*)));
  if (list == nullptr) return nullptr;
  std::size_t count = 0;
  for (const auto& name : names) {
    char* copy = mallocCopy(name.c_str());
    // Out of memory shortens the list, and the null written at count still closes it for
    // presetFreeListCallback.
    if (copy == nullptr) break;
    list[count++] = copy;
  }
  list[count] = nullptr;
  return list;
}

void presetFreeListCallback(char** list) {
  if (list == nullptr) return;
  for (char** entry = list; *entry != nullptr; ++entry) std::free(*entry);
  std::free(list);
}

}  // namespace vornix
