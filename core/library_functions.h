// The processing library's C functions as a table of pointers, in the order
// the run-time binder looks them up. Programs that link the library use the
// table filled with the linked functions (linked_library.h); the program that
// opens the library at run time fills one by name (LibraryBinder). Code that
// calls the library through a table serves both without knowing which.
#pragma once

#include <cstddef>
#include <iterator>

#include "vornix.h"

// X(name) for each library function, in binding order. The first
// kRequiredLibraryFunctionCount are required; the rest are optional and are
// bound only up to the first one that is missing.
#define VORNIX_LIBRARY_FUNCTIONS(X)                                                        \
  X(vornix_GetVersion)                                                                     \
  X(vornix_GetChunkSizeInFrames)                                                           \
  X(vornix_GetChannelCount)                                                                \
  X(vornix_GetAudioInputCount)                                                             \
  X(vornix_GetAudioOutputCount)                                                            \
  X(vornix_GetSampleRate)                                                                  \
  X(vornix_SetLoggerCallback)                                                              \
  X(vornix_SetLogSeverity)                                                                 \
  X(vornix_NewParameters)                                                                  \
  X(vornix_FreeParameters)                                                                 \
  X(vornix_SetParameter)                                                                   \
  X(vornix_GetParameter)                                                                   \
  X(vornix_FreeParameterValue)                                                             \
  X(vornix_InitProcess)                                                                    \
  X(vornix_InitProcess2)                                                                   \
  X(vornix_TerminateProcess)                                                               \
  X(vornix_ExitProcess)                                                                    \
  X(vornix_StartUpdateThread)                                                              \
  X(vornix_StopUpdateThread)                                                               \
  X(vornix_WaitUpdateThreadReady)                                                          \
  X(vornix_ProcessAudio)                                                                   \
  X(vornix_ProcessAudio_Planar)                                                            \
  X(vornix_GetBufferIn)                                                                    \
  X(vornix_GetBufferOut)                                                                   \
  X(vornix_GetEstimatedDelay)                                                              \
  X(vornix_GetFormatName)                                                                  \
  X(vornix_GetFormatFromName)                                                              \
  X(vornix_GetBytesFromFormat)                                                             \
  X(vornix_GetMaxPacketFrame)                                                              \
  X(vornix_AddAudio)                                                                       \
  X(vornix_AddPadAudio)                                                                    \
  X(vornix_GetOutputCount)                                                                 \
  X(vornix_GetAudio)                                                                       \
  X(vornix_AudioConvertFrom)                                                               \
  X(vornix_AudioConvertTo)                                                                 \
  X(vornix_StereoToMono)                                                                   \
  X(vornix_MonoToStereo)                                                                   \
  X(vornix_AudioMonoFromLiveStereo)                                                        \
  X(vornix_AudioMonoToLiveStereo)                                                          \
  X(vornix_NewClient)                                                                      \
  X(vornix_DeleteClient)                                                                   \
  X(vornix_ProcessJson)                                                                    \
  X(vornix_FreeJsonAnswer)                                                                 \
  X(vornix_SaveState)                                                                      \
  X(vornix_Webserver_tcp)                                                                  \
  X(vornix_Webserver_tcp2)                                                                 \
  X(vornix_Webserver)                                                                      \
  X(vornix_Webserver_Stop)                                                                 \
  X(vornix_Webserver_Status)                                                               \
  X(vornix_StereoToMono_Planar)                                                            \
  X(vornix_MonoToStereo_Planar)                                                            \
  X(vornix_SetMetadata)                                                                    \
  X(vornix_GetMetadataInfos)                                                               \
  X(vornix_FreeMetadataInfos)                                                              \
  X(vornix_SetPresetManager)                                                               \
  X(vornix_PresetManager_InformChange)                                                     \
  X(vornix_GetPossibleChunkSizeInFrames)                                                   \
  X(vornix_GetProcessChunkFrames)                                                          \
  X(vornix_InitProcess3)                                                                   \
  X(vornix_SetMetadataMulti)

namespace vornix {

// Length of the X list, written by hand and checked against the generated name array below. A
// function added to the list needs this number raised too: a 61st entry makes it 61. Code that
// walks kLibraryFunctionNames by index can use it as the bound, with valid indexes 0 to 59.
inline constexpr std::size_t kLibraryFunctionCount = 60;
// Splits the list by position alone: indexes 0 to 50, ending with vornix_MonoToStereo_Planar, are
// required, and indexes 51 to 59, starting with vornix_SetMetadata, are optional. No compile-time
// check guards this split. A required function inserted before index 51 needs this number and the
// total raised together, otherwise vornix_MonoToStereo_Planar slips into the optional part. An
// optional function goes at the end and changes just the total; placed earlier among the optional
// ones, its absence from a library would leave the later ones unbound as well.
inline constexpr std::size_t kRequiredLibraryFunctionCount = 51;

// One pointer per library function, named after it; null = not bound. Callers
// test an optional pointer (the last nine) before each use.
struct LibraryFunctions {
// Takes the pointer type from the declaration in vornix.h, so a changed signature there changes
// the slot with it and mismatched callers stop compiling. The leading :: is needed because the
// member has the same name as the function it points to. decltype doesn't evaluate its operand, so
// declaring the table needs no linked symbol, which lets a program that opens the library at run
// time use the same struct. The nullptr initialiser makes a new table start with every slot
// unbound.
#define VORNIX_LIBRARY_FUNCTION_SLOT(name) decltype(&::name) name = nullptr;
  // Expands to one member per entry, for example decltype(&::vornix_GetVersion) vornix_GetVersion
  // = nullptr; for the first. Members and kLibraryFunctionNames come from the same list, so the
  // member declared at position i has the name at index i, and reordering the list moves both
  // together. The members have different function pointer types, so they are reached by name or
  // through another expansion of the list, not by indexing the struct.
  VORNIX_LIBRARY_FUNCTIONS(VORNIX_LIBRARY_FUNCTION_SLOT)
#undef VORNIX_LIBRARY_FUNCTION_SLOT
};

// The names in binding order, as the loader knows them.
inline constexpr const char* kLibraryFunctionNames[] = {
#define VORNIX_LIBRARY_FUNCTION_NAME(name) #name,
    VORNIX_LIBRARY_FUNCTIONS(VORNIX_LIBRARY_FUNCTION_NAME)
#undef VORNIX_LIBRARY_FUNCTION_NAME
};
// Stops the build when the list and kLibraryFunctionCount disagree, for example after a 61st entry
// with the count still 60. It compares the length only: two swapped entries, or a required count
// that no longer matches the order, still compile.
static_assert(std::size(kLibraryFunctionNames) == kLibraryFunctionCount);

}  // namespace vornix
