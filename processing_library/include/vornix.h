/*
 * C interface of the processing library libtolvex.vornix.zq.so.
 *
 * Audio is 32-bit float, 48000 Hz, stereo, interleaved unless a function says
 * planar. Conversion counts are samples (two per stereo frame). Handles are
 * opaque; a null handle (or -1 web-server id) means failure. Texts passed in
 * are read during the call only; texts and lists handed out go back through
 * the matching Free call.
 */
#ifndef VORNIX_H
#define VORNIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VORNIX_API __attribute__((visibility("default")))
#else
#define VORNIX_API
#endif

typedef struct vornix_parameters* ParametersHandle;
typedef struct vornix_process* ProcessHandle;
typedef struct vornix_json_client* JsonClientHandle;
typedef int64_t WebServerId; /* -1 = none or failure */

/* Receives one library message; level is 1 (FATAL) to 10 (DEBUG). */
typedef void (*vornix_LogCallback)(int level, const char* text);

/* One entry of vornix_GetMetadataInfos: a metadata key and its description.
 * The list ends with an entry whose texts are null. */
typedef struct vornix_MetadataInfo {
  const char* first;
  const char* second;
} vornix_MetadataInfo;

/* Preset storage supplied by the host (vornix_SetPresetManager). */
typedef char* (*vornix_PresetLoadCallback)(const char* name, void* user);
typedef void (*vornix_PresetFreeStringCallback)(char* text);
typedef int (*vornix_PresetSaveCallback)(const char* name, const char* content, void* user);
typedef int (*vornix_PresetExistsCallback)(const char* name, void* user);
typedef char** (*vornix_PresetListCallback)(void* user);
typedef void (*vornix_PresetFreeListCallback)(char** list);
typedef int (*vornix_PresetRemoveCallback)(const char* name, void* user);
typedef int (*vornix_PresetRenameCallback)(const char* from, const char* to, void* user);

/* Facts about the library. */
VORNIX_API const char* vornix_GetVersion(void);
VORNIX_API unsigned vornix_GetChunkSizeInFrames(void);
VORNIX_API unsigned vornix_GetChannelCount(void);
VORNIX_API unsigned vornix_GetAudioInputCount(void);
VORNIX_API unsigned vornix_GetAudioOutputCount(void);
VORNIX_API unsigned vornix_GetSampleRate(void);
/* Ascending list of the chunk sizes an instance can be made for, ended by 0. */
VORNIX_API const uint32_t* vornix_GetPossibleChunkSizeInFrames(void);

/* Logging. */
VORNIX_API void vornix_SetLoggerCallback(vornix_LogCallback callback);
VORNIX_API void vornix_SetLogSeverity(int level);

/* Parameters: key=value texts read when an instance or relay server is made. */
VORNIX_API ParametersHandle vornix_NewParameters(void);
VORNIX_API void vornix_FreeParameters(ParametersHandle parameters);
VORNIX_API int vornix_SetParameter(ParametersHandle parameters, const char* key, const char* value);
/* A copy of the value (free with vornix_FreeParameterValue), or null when unset. */
VORNIX_API char* vornix_GetParameter(ParametersHandle parameters, const char* key);
VORNIX_API void vornix_FreeParameterValue(char* value);

/* Instances. */
VORNIX_API ProcessHandle vornix_InitProcess(const char* statePath);
VORNIX_API ProcessHandle vornix_InitProcess2(const char* statePath, ParametersHandle parameters);
VORNIX_API ProcessHandle vornix_InitProcess3(const char* statePath, ParametersHandle parameters,
                                             unsigned chunkFrames);
VORNIX_API void vornix_TerminateProcess(ProcessHandle instance);
VORNIX_API void vornix_ExitProcess(ProcessHandle instance);
VORNIX_API int vornix_SaveState(ProcessHandle instance);

/* Update loop: runs on the caller's thread until vornix_StopUpdateThread.
 * jsonPort 0 = no TCP JSON control port. */
VORNIX_API int vornix_StartUpdateThread(ProcessHandle instance, int jsonPort);
VORNIX_API int vornix_StopUpdateThread(ProcessHandle instance);
/* 0 when the loop is ready, negative when it was not ready within timeoutMs. */
VORNIX_API int vornix_WaitUpdateThreadReady(ProcessHandle instance, int timeoutMs);

/* Audio. */
VORNIX_API float* vornix_GetBufferIn(ProcessHandle instance);
VORNIX_API float* vornix_GetBufferOut(ProcessHandle instance);
VORNIX_API unsigned vornix_GetProcessChunkFrames(ProcessHandle instance);
/* One chunk (vornix_GetProcessChunkFrames frames) of interleaved stereo. */
VORNIX_API int vornix_ProcessAudio(ProcessHandle instance, const float* in, float* out);
/* 64 frames; in and out are {left, right} channel pointers. */
VORNIX_API int vornix_ProcessAudio_Planar(ProcessHandle instance, const float* const* in,
                                          float* const* out);
VORNIX_API unsigned vornix_GetEstimatedDelay(ProcessHandle instance);

/* The library's own packet queue: formatted stereo in, processed formatted stereo out. */
VORNIX_API unsigned vornix_GetMaxPacketFrame(ProcessHandle instance);
VORNIX_API int vornix_AddAudio(ProcessHandle instance, const void* data, unsigned frames, int format);
VORNIX_API int vornix_AddPadAudio(ProcessHandle instance, unsigned frames);
VORNIX_API unsigned vornix_GetOutputCount(ProcessHandle instance);
VORNIX_API unsigned vornix_GetAudio(ProcessHandle instance, void* data, unsigned frames, int format);

/* Sample formats (codes 1..8: S16_LE S16_BE S24_LE S24_BE S32_LE S32_BE F32_LE F32_BE). */
VORNIX_API const char* vornix_GetFormatName(int format);
VORNIX_API int vornix_GetFormatFromName(const char* name); /* 0 = unknown */
VORNIX_API int vornix_GetBytesFromFormat(int format);      /* 0 = unknown */
/* Conversions; counts are samples. Return the number of samples converted, negative on error. */
VORNIX_API int vornix_AudioConvertFrom(const void* source, float* destination, unsigned samples,
                                       int format);
VORNIX_API int vornix_AudioConvertTo(const float* source, void* destination, unsigned samples,
                                     int format);
VORNIX_API void vornix_StereoToMono(const float* stereo, float* mono, unsigned frames);
VORNIX_API void vornix_MonoToStereo(const float* mono, float* stereo, unsigned frames);
VORNIX_API void vornix_StereoToMono_Planar(const float* left, const float* right, float* mono,
                                           unsigned frames);
VORNIX_API void vornix_MonoToStereo_Planar(const float* mono, float* left, float* right,
                                           unsigned frames);
VORNIX_API int vornix_AudioMonoFromLiveStereo(const void* source, float* mono, unsigned frames,
                                              int format);
VORNIX_API int vornix_AudioMonoToLiveStereo(const float* mono, void* destination, unsigned frames,
                                            int format);

/* JSON control. aux is set to 0 by the caller and not read. The answer is
 * freed with vornix_FreeJsonAnswer; null when no answer could be made. */
VORNIX_API JsonClientHandle vornix_NewClient(ProcessHandle instance);
VORNIX_API void vornix_DeleteClient(JsonClientHandle client);
VORNIX_API char* vornix_ProcessJson(JsonClientHandle client, const char* request, int* aux);
VORNIX_API void vornix_FreeJsonAnswer(char* answer);

/* Web server. Status: bit 0 = HTTP listening, bit 1 = HTTPS listening. */
VORNIX_API WebServerId vornix_Webserver(int httpPort, int httpsPort, ProcessHandle instance);
/* Relay: serves the web interface of the instance whose TCP JSON port is host:port. */
VORNIX_API WebServerId vornix_Webserver_tcp(int httpPort, int httpsPort, const char* host, int port);
VORNIX_API WebServerId vornix_Webserver_tcp2(int httpPort, int httpsPort, const char* host, int port,
                                             ParametersHandle parameters);
VORNIX_API int vornix_Webserver_Stop(WebServerId id, int timeoutMs);
VORNIX_API int vornix_Webserver_Status(WebServerId id);

/* Metadata. */
VORNIX_API int vornix_SetMetadata(ProcessHandle instance, const char* key, const char* value);
/* keysAndValues: key, value, key, value, ..., null. */
VORNIX_API int vornix_SetMetadataMulti(ProcessHandle instance, const char* const* keysAndValues);
VORNIX_API vornix_MetadataInfo* vornix_GetMetadataInfos(ProcessHandle instance);
VORNIX_API void vornix_FreeMetadataInfos(ProcessHandle instance, vornix_MetadataInfo* infos);

/* Presets: registers host storage before the instance is made. reserved must be null. */
VORNIX_API int vornix_SetPresetManager(ParametersHandle parameters, vornix_PresetLoadCallback load,
                                       vornix_PresetFreeStringCallback freeString,
                                       vornix_PresetSaveCallback save,
                                       vornix_PresetExistsCallback exists,
                                       vornix_PresetListCallback list,
                                       vornix_PresetFreeListCallback freeList,
                                       vornix_PresetRemoveCallback remove,
                                       vornix_PresetRenameCallback rename, void* reserved,
                                       void* user);
/* Tells the library that the stored preset `name` changed outside it. */
VORNIX_API int vornix_PresetManager_InformChange(ProcessHandle instance, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* VORNIX_H */
