// The instance-level C interface: facts, knobs, handles, the update loop,
// audio through the instance, the packet queue, metadata, logs and the call
// record.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "control_test_support.h"

namespace control_test {
namespace {

// Each fact is read twice, once before its environment knob is set and once after, so the getters
// must look the knob up at call time. A value cached on the first read would fail the second
// check.
TEST(Facts, DefaultsAndKnobs) {
  EXPECT_STREQ(vornix_GetVersion(), "1.0.0 stand-in");
  struct Fact {
    const char* knob;
    unsigned (*call)();
    unsigned normal;
  };
  // The normal values hold only while none of these knobs is set in the environment the test
  // starts from.
  const Fact facts[] = {
      {"VORNIX_STUB_SAMPLE_RATE", vornix_GetSampleRate, 48000},
      {"VORNIX_STUB_CHUNK_SIZE", vornix_GetChunkSizeInFrames, 64},
      {"VORNIX_STUB_CHANNELS", vornix_GetChannelCount, 2},
      {"VORNIX_STUB_INPUTS", vornix_GetAudioInputCount, 1},
      {"VORNIX_STUB_OUTPUTS", vornix_GetAudioOutputCount, 1},
  };
  for (const auto& fact : facts) {
    SCOPED_TRACE(fact.knob);
    EXPECT_EQ(fact.call(), fact.normal);
    // Declared after the first check, so that check still sees the normal value. All five facts
    // take the same 44100, which none of them has as its normal value.
    ScopedEnv knob(fact.knob, "44100");
    EXPECT_EQ(fact.call(), 44100u);
  }
  const uint32_t* sizes = vornix_GetPossibleChunkSizeInFrames();
  std::vector<uint32_t> list;
  // The list has no count and ends with a zero. The copy leaves that zero out; with it at the end,
  // the check for ascending order below would fail.
  for (; *sizes != 0; ++sizes) list.push_back(*sizes);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  // Checks that these sizes are among the possible ones, not that they are the whole list: 1024 is
  // accepted further down and is not named here.
  for (uint32_t needed : {16u, 32u, 48u, 64u, 128u, 240u, 256u}) {
    EXPECT_NE(std::find(list.begin(), list.end(), needed), list.end()) << needed;
  }
}

TEST(Parameters, SetGetAndFree) {
  auto parameters = makeParameters();
  EXPECT_EQ(vornix_SetParameter(parameters.get(), "A", "1"), 0);
  // Setting a key again replaces its value, so the read below must give "2".
  EXPECT_EQ(vornix_SetParameter(parameters.get(), "A", "2"), 0);
  EXPECT_EQ(vornix_SetParameter(parameters.get(), nullptr, "x"), -1);
  // The returned text goes back through vornix_FreeParameterValue. The assert stops the test
  // before a null pointer reaches the text comparison.
  char* value = vornix_GetParameter(parameters.get(), "A");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "2");
  vornix_FreeParameterValue(value);
  // A key that was never set gives null, and the free function takes null, so a caller may free
  // the result without testing it first.
  EXPECT_EQ(vornix_GetParameter(parameters.get(), "B"), nullptr);
  vornix_FreeParameterValue(nullptr);
}

TEST(Instances, ChunkSizeMustBeAPossibleOne) {
  LogCollector log;
  for (unsigned frames : {16u, 64u, 240u, 1024u}) {
    auto instance = makeInstance("", {}, frames);
    ASSERT_NE(instance, nullptr) << frames;
    EXPECT_EQ(vornix_GetProcessChunkFrames(instance.get()), frames);
  }
  // 63 lies right beside the valid 64, and 100 between 64 and 128, so a library that rounded to a
  // neighbouring size would be caught here.
  for (unsigned frames : {0u, 1u, 63u, 100u, 4096u}) {
    EXPECT_EQ(makeInstance("", {}, frames), nullptr) << frames;
  }
  // The collector was made before both loops, so it holds the message from the 100 frame attempt
  // above.
  EXPECT_TRUE(log.has(2, "Cannot create a processing instance for 100 frames"));
  // vornix_InitProcess takes no frame count and must fall back to the normal chunk size of 64.
  InstancePtr plain(vornix_InitProcess(""));
  EXPECT_EQ(vornix_GetProcessChunkFrames(plain.get()), 64u);
}

TEST(Instances, FailInitKnob) {
  // The knob must hold for every way of creating an instance used here: the helper, the call
  // without parameters and the call with them.
  ScopedEnv knob("VORNIX_STUB_FAIL_INIT", "1");
  EXPECT_EQ(makeInstance(""), nullptr);
  EXPECT_EQ(vornix_InitProcess(""), nullptr);
  auto parameters = makeParameters();
  EXPECT_EQ(vornix_InitProcess2("", parameters.get()), nullptr);
}

TEST(Instances, DelayFromParameterThenKnobThenDefault) {
  struct Case {
    std::optional<std::string> parameter;
    std::optional<std::string> knob;
    unsigned expected;
  };
  // A usable parameter wins over the knob, and a usable knob over the default of 240. "0" with
  // knob "50" gives 0, so zero counts as a real value and not as unset. 4800 is accepted but 4801
  // is not, and a refused parameter falls through to the next source: "-5" with knob "77" gives
  // 77, while "abc" without a knob gives 240.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 240}, {"100", std::nullopt, 100}, {"0", "50", 0},
      {std::nullopt, "50", 50},          {"4800", std::nullopt, 4800}, {"4801", std::nullopt, 240},
      {"-5", "77", 77},                  {"abc", std::nullopt, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter.value_or("-") + " / " + c.knob.value_or("-"));
    ScopedEnv knob("VORNIX_STUB_ESTIMATED_DELAY_FRAMES", c.knob);
    std::vector<std::pair<std::string, std::string>> parameters;
    if (c.parameter) parameters.emplace_back("ESTIMATED_DELAY_FRAMES", *c.parameter);
    auto instance = makeInstance("", parameters);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(vornix_GetEstimatedDelay(instance.get()), c.expected);
    // The JSON control must report the same delay as the C call, so both are checked against one
    // expected number.
    ClientPtr client(vornix_NewClient(instance.get()));
    EXPECT_EQ(ask(client.get(), R"({"get":{"delay":null}})"),
              "{\"get\":{\"delay\":" + std::to_string(c.expected) + "}}");
  }
}

// An impulse comes out after exactly the delay, scaled by the gain set
// through the JSON control, and both instances keep their own settings.
TEST(Instances, AudioFollowsSettingsAndInstancesAreIndependent) {
  auto quiet = makeInstance("", {{"ESTIMATED_DELAY_FRAMES", "100"}});
  auto plain = makeInstance("", {{"ESTIMATED_DELAY_FRAMES", "100"}});
  ClientPtr client(vornix_NewClient(quiet.get()));
  ASSERT_EQ(ask(client.get(), R"({"set":{"in":{"gain":-20}}})"), R"({"set":{"in":{"gain":-20}}})");

  // Feeds four chunks of 64 frames, 256 in all, and keeps the left channel. That is long enough
  // for a delay of 100: the impulse enters at frame 0 and leaves in the second chunk, at frame 100
  // - 64 = 36.
  auto impulseResponse = [](vornix_process* instance) {
    std::vector<float> left;
    for (int chunk = 0; chunk < 4; ++chunk) {
      float* in = vornix_GetBufferIn(instance);
      float* out = vornix_GetBufferOut(instance);
      // 64 frames of two interleaved channels are 128 floats. Clearing them for every chunk keeps
      // the impulse in the first chunk only.
      std::fill(in, in + 128, 0.0f);
      if (chunk == 0) in[0] = in[1] = 0.5f;
      EXPECT_EQ(vornix_ProcessAudio(instance, in, out), 0);
      for (int frame = 0; frame < 64; ++frame) left.push_back(out[2 * frame]);
    }
    return left;
  };
  // The instance with the changed gain runs first. If gain or delayed samples were shared between
  // instances, the plain run after it would show them.
  const auto quietOut = impulseResponse(quiet.get());
  const auto plainOut = impulseResponse(plain.get());
  EXPECT_FLOAT_EQ(plainOut[100], 0.5f);
  // -20 dB is a factor of 10^(-20/20) = 0.1, so 0.5 comes out as 0.05. The tolerance leaves room
  // for rounding in the gain.
  EXPECT_NEAR(quietOut[100], 0.05f, 1e-4);
  // Every other sample has to be exactly zero, which also catches an impulse that is one frame
  // early or late, or smeared over several frames.
  for (std::size_t i = 0; i < plainOut.size(); ++i) {
    if (i != 100) {
      EXPECT_EQ(plainOut[i], 0.0f) << i;
    }
  }
}

TEST(Instances, PlanarProcessingWorksThroughTheInstance) {
  // With no delay, the output of the one call below can be compared directly with its own input.
  auto instance = makeInstance("", {{"ESTIMATED_DELAY_FRAMES", "0"}});
  std::vector<float> left(64, 0.25f), right(64, -0.25f), outLeft(64), outRight(64);
  const float* in[] = {left.data(), right.data()};
  float* out[] = {outLeft.data(), outRight.data()};
  EXPECT_EQ(vornix_ProcessAudio_Planar(instance.get(), in, out), 0);
  EXPECT_EQ(outLeft[10], 0.25f);
  // The two channels have opposite signs, so swapped or mixed channels would be noticed.
  EXPECT_EQ(outRight[10], -0.25f);
  // The array itself is valid and only its second channel pointer is null; each channel has to be
  // checked, not just the outer pointer.
  const float* missing[] = {left.data(), nullptr};
  EXPECT_EQ(vornix_ProcessAudio_Planar(instance.get(), missing, out), -1);
}

TEST(Instances, PacketQueueProcessesInChunks) {
  auto instance = makeInstance("", {{"ESTIMATED_DELAY_FRAMES", "0"}});
  const unsigned capacity = vornix_GetMaxPacketFrame(instance.get());
  EXPECT_EQ(capacity, 4096u);
  std::vector<int16_t> in(2 * 100, 8192);  // S16_LE (code 1), 0.25 full scale
  EXPECT_EQ(vornix_AddAudio(instance.get(), in.data(), 100, 1), 100);
  // Of the 100 queued frames, 64 fill a chunk and are processed. The other 36 wait for more input
  // and are not counted as output.
  EXPECT_EQ(vornix_GetOutputCount(instance.get()), 64u);  // one whole chunk so far
  // 36 waiting frames plus 28 frames of padding make 64, which completes the second chunk and
  // brings the output to 128.
  EXPECT_EQ(vornix_AddPadAudio(instance.get(), 28), 28);
  EXPECT_EQ(vornix_GetOutputCount(instance.get()), 128u);
  // Filled with -1 so that the zero expected at frame 100 must have been written by the call and
  // cannot be left over from the vector.
  std::vector<float> out(2 * 200, -1.0f);
  // Asks for 200 frames while only 128 are ready. The call hands out what there is and returns
  // that count, so a caller must go by the result and not by its request.
  EXPECT_EQ(vornix_GetAudio(instance.get(), out.data(), 200, 7), 128u);  // F32_LE
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  // Index 199 is the right sample of frame 99, the last frame of real audio. Frame 100, checked
  // next, is the first one of padding.
  EXPECT_FLOAT_EQ(out[2 * 99 + 1], 0.25f);
  EXPECT_EQ(out[2 * 100], 0.0f);
  EXPECT_EQ(vornix_GetOutputCount(instance.get()), 0u);
  // More than the queue holds is refused whole.
  std::vector<float> big(2 * (capacity + 64), 0.0f);
  EXPECT_EQ(vornix_AddAudio(instance.get(), big.data(), capacity + 64, 7), -1);
  EXPECT_EQ(vornix_GetOutputCount(instance.get()), 0u);
  // Ten frames would fit easily, so this refusal comes from the unknown format code, and the next
  // one from the null data pointer.
  EXPECT_EQ(vornix_AddAudio(instance.get(), big.data(), 10, 99), -1);
  EXPECT_EQ(vornix_AddAudio(instance.get(), nullptr, 10, 7), -1);
}

TEST(Metadata, KeysValuesAndSupportedList) {
  auto instance = makeInstance("");
  EXPECT_EQ(vornix_SetMetadata(instance.get(), "TITLE", "Song"), 0);
  EXPECT_EQ(vornix_SetMetadata(instance.get(), nullptr, "x"), -1);
  EXPECT_EQ(vornix_SetMetadata(instance.get(), "TITLE", nullptr), -1);
  // Keys and values alternate, and a null in the place of a key ends the list.
  const char* pairs[] = {"ARTIST", "Band", "ALBUM", "Disc", nullptr};
  EXPECT_EQ(vornix_SetMetadataMulti(instance.get(), pairs), 0);
  // Here the null stands where the value of "ARTIST" should be, so the list is refused and not
  // taken as ended.
  const char* odd[] = {"ARTIST", nullptr};
  EXPECT_EQ(vornix_SetMetadataMulti(instance.get(), odd), -1);

  vornix_MetadataInfo* infos = vornix_GetMetadataInfos(instance.get());
  ASSERT_NE(infos, nullptr);
  EXPECT_STREQ(infos[0].first, "INPUT_FILENAME");
  EXPECT_STREQ(infos[0].second, "Name of the file being processed");
  // The entries carry no count. The array ends with an entry whose first and second are both null,
  // so the walk needs no other limit.
  int count = 0;
  while (infos[count].first != nullptr) ++count;
  EXPECT_EQ(count, 5);
  EXPECT_EQ(infos[count].second, nullptr);
  vornix_FreeMetadataInfos(instance.get(), infos);

  // With the knob set, the result is still an array, holding just the end entry, and it still has
  // to be freed. A null result would mean something else: it is what a bad handle gives.
  ScopedEnv knob("VORNIX_STUB_NO_METADATA_INFOS", "1");
  infos = vornix_GetMetadataInfos(instance.get());
  ASSERT_NE(infos, nullptr);
  EXPECT_EQ(infos[0].first, nullptr);
  EXPECT_EQ(infos[0].second, nullptr);
  vornix_FreeMetadataInfos(instance.get(), infos);
  vornix_FreeMetadataInfos(instance.get(), nullptr);
}

TEST(UpdateLoop, StopBeforeStartStillEndsIt) {
  auto instance = makeInstance("");
  // No loop is running yet, but the stop is remembered, so the next start returns instead of
  // running on.
  EXPECT_EQ(vornix_StopUpdateThread(instance.get()), 0);
  // vornix_StartUpdateThread runs the loop on the thread that calls it and returns only once the
  // loop ends, hence the separate thread.
  std::thread loop([&] { EXPECT_EQ(vornix_StartUpdateThread(instance.get(), 0), 0); });
  loop.join();  // bounded by the CTest timeout if the stop were lost
  // The stop was used up: the loop can run again and be stopped again.
  RunningLoop again(instance.get(), 0);
  // Waits until the loop reports ready, which shows the second run really started before it is
  // told to stop.
  EXPECT_EQ(vornix_WaitUpdateThreadReady(instance.get(), 5000), 0);
  EXPECT_EQ(again.stop(), 0);
}

TEST(UpdateLoop, NeverReadyKnobTimesOut) {
  ScopedEnv knob("VORNIX_STUB_NEVER_READY", "1");
  auto instance = makeInstance("");
  RunningLoop loop(instance.get(), 0);
  const auto start = std::chrono::steady_clock::now();
  // The wait is allowed 5000 ms, yet it must fail within three seconds. The knob therefore has to
  // make the wait give up early and not merely use up the caller's timeout.
  EXPECT_LT(vornix_WaitUpdateThreadReady(instance.get(), 5000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Withholding readiness does not keep the loop from running: it still takes a stop and ends with
  // 0.
  EXPECT_EQ(loop.stop(), 0);
}

TEST(UpdateLoop, NotReadyBeforeStartAndOnlyOneRunAtATime) {
  auto instance = makeInstance("");
  // Nothing has been started, so the short wait must run out with a negative result.
  EXPECT_LT(vornix_WaitUpdateThreadReady(instance.get(), 50), 0);
  RunningLoop loop(instance.get(), 0);
  // Being ready proves that the first run is under way before the second start is tried. This is
  // an assert because, without a run in progress, the start below could become the loop itself and
  // block this thread.
  ASSERT_EQ(vornix_WaitUpdateThreadReady(instance.get(), 5000), 0);
  EXPECT_EQ(vornix_StartUpdateThread(instance.get(), 0), -1);
  EXPECT_EQ(loop.stop(), 0);
}

// Every export given a null handle, and again a handle of an exited
// instance: an error result, never a crash.
TEST(Handles, NullAndStaleHandlesGiveErrors) {
  // release() takes the handle out of its smart pointer; otherwise the pointer would exit the
  // instance too, next to the explicit call below.
  vornix_process* stale = makeInstance("").release();
  vornix_ExitProcess(stale);
  vornix_parameters* staleParameters = vornix_NewParameters();
  vornix_FreeParameters(staleParameters);
  float buffer[2 * 64] = {};
  const float* planarIn[] = {buffer, buffer};
  float* planarOut[] = {buffer, buffer};
  const char* pairs[] = {"TITLE", "x", nullptr};

  // The stale handle is not null but its instance has exited, so a null test alone is not enough
  // to refuse it.
  for (vornix_process* handle : {static_cast<vornix_process*>(nullptr), stale}) {
    SCOPED_TRACE(handle == nullptr ? "null" : "stale");
    // The error value depends on the return type: null for pointers, 0 for counts and -1 for
    // status codes, while the wait just promises something negative. The two calls that return
    // nothing yield true, so reaching the end of the call is their whole check.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"GetBufferIn", [&] { return vornix_GetBufferIn(handle) == nullptr; }},
        {"GetBufferOut", [&] { return vornix_GetBufferOut(handle) == nullptr; }},
        {"GetProcessChunkFrames", [&] { return vornix_GetProcessChunkFrames(handle) == 0; }},
        {"ProcessAudio", [&] { return vornix_ProcessAudio(handle, buffer, buffer) == -1; }},
        {"ProcessAudio_Planar", [&] { return vornix_ProcessAudio_Planar(handle, planarIn, planarOut) == -1; }},
        {"GetEstimatedDelay", [&] { return vornix_GetEstimatedDelay(handle) == 0; }},
        {"GetMaxPacketFrame", [&] { return vornix_GetMaxPacketFrame(handle) == 0; }},
        {"AddAudio", [&] { return vornix_AddAudio(handle, buffer, 1, 7) == -1; }},
        {"AddPadAudio", [&] { return vornix_AddPadAudio(handle, 1) == -1; }},
        {"GetOutputCount", [&] { return vornix_GetOutputCount(handle) == 0; }},
        {"GetAudio", [&] { return vornix_GetAudio(handle, buffer, 1, 7) == 0; }},
        {"SaveState", [&] { return vornix_SaveState(handle) == -1; }},
        {"StartUpdateThread", [&] { return vornix_StartUpdateThread(handle, 0) == -1; }},
        {"StopUpdateThread", [&] { return vornix_StopUpdateThread(handle) == -1; }},
        {"WaitUpdateThreadReady", [&] { return vornix_WaitUpdateThreadReady(handle, 10) < 0; }},
        {"NewClient", [&] { return vornix_NewClient(handle) == nullptr; }},
        {"SetMetadata", [&] { return vornix_SetMetadata(handle, "TITLE", "x") == -1; }},
        {"SetMetadataMulti", [&] { return vornix_SetMetadataMulti(handle, pairs) == -1; }},
        {"GetMetadataInfos", [&] { return vornix_GetMetadataInfos(handle) == nullptr; }},
        {"InformChange", [&] { return vornix_PresetManager_InformChange(handle, "x") == -1; }},
        {"ExitProcess", [&] { vornix_ExitProcess(handle); return true; }},
        {"TerminateProcess", [&] { vornix_TerminateProcess(handle); return true; }},
    };
    for (const auto& [name, call] : calls) EXPECT_TRUE(call()) << name;
  }
  for (vornix_parameters* handle : {static_cast<vornix_parameters*>(nullptr), staleParameters}) {
    EXPECT_EQ(vornix_SetParameter(handle, "A", "1"), -1);
    EXPECT_EQ(vornix_GetParameter(handle, "A"), nullptr);
    // Null is swapped for the address 16, which the library never handed out. Both rounds thus
    // pass a non-null pointer that is no live parameter set, and creation must fail for both.
    EXPECT_EQ(vornix_InitProcess3("", handle == nullptr ? reinterpret_cast<vornix_parameters*>(16) : handle, 64), nullptr);
    vornix_FreeParameters(handle);
  }
  vornix_DeleteClient(nullptr);
  // An address that was never a client has to be ignored just like null.
  vornix_DeleteClient(reinterpret_cast<vornix_json_client*>(32));
}

TEST(Logging, LevelsAndSeverityFilter) {
  LogCollector log;
  // Lets messages up to level 10 through, the level the loop below looks for.
  vornix_SetLogSeverity(10);
  // The returned instance is not kept, so it is destroyed at the end of this statement. Both the
  // created and the exited message are therefore in the log before the next line.
  makeInstance("", {{"ADMIN_SECRET", "hunter2-secret"}});
  EXPECT_TRUE(log.has(4, "Processing instance created: 64 frames per chunk, 240 frames delay"));
  EXPECT_TRUE(log.has(4, "Processing instance exited"));
  bool debugSeen = false;
  for (const auto& [level, text] : log.messages()) {
    debugSeen |= level == 10;
    // The value of a secret parameter must not show up at any level, not even in the most detailed
    // messages.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
  }
  EXPECT_TRUE(debugSeen);

  LogCollector filtered;
  // Lower numbers are more severe. At 3 the level 4 messages about creation and exit, seen above,
  // have to be dropped.
  vornix_SetLogSeverity(3);
  makeInstance("");
  for (const auto& [level, text] : filtered.messages()) EXPECT_LE(level, 3) << text;
  // The severity is set without an instance handle, so it would carry over to later tests in the
  // same process if it stayed at 3.
  vornix_SetLogSeverity(4);
}

TEST(CallRecord, RecordsCallsWithKeysButNeverValues) {
  TempDir folder;
  const auto record = folder.path() / "calls.txt";
  {
    // The knob lives in this inner block, and everything to be recorded happens inside it. The
    // file is read only after the block has closed.
    ScopedEnv knob("VORNIX_STUB_CALL_LOG", record.string());
    vornix_SetLogSeverity(9);
    auto parameters = makeParameters({{"ADMIN_USER", "admin"}, {"ADMIN_SECRET", "hunter2-secret"}});
    InstancePtr instance(vornix_InitProcess3(folder.str().c_str(), parameters.get(), 64));
    vornix_SetMetadata(instance.get(), "TITLE", "Song title");
    RunningLoop loop(instance.get(), 0);
    vornix_WaitUpdateThreadReady(instance.get(), 5000);
    float buffer[128] = {};
    // Called so that its absence from the record, checked below, means something: calls for each
    // audio chunk are left out.
    vornix_ProcessAudio(instance.get(), buffer, buffer);
    // Loop, instance and parameters are ended by hand in this order, because the expected record
    // lists their calls in it.
    loop.stop();
    instance.reset();
    parameters.reset();
    vornix_SetLogSeverity(4);
  }
  const std::string text = readFile(record);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("Song title"), std::string::npos);
  EXPECT_EQ(text.find("ProcessAudio"), std::string::npos);
  const std::vector<std::string> inOrder = {
      "vornix_SetLogSeverity 9\n", "vornix_NewParameters\n", "vornix_SetParameter ADMIN_USER\n",
      "vornix_SetParameter ADMIN_SECRET\n", "vornix_InitProcess3 " + folder.str() + " 64\n",
      "vornix_SetMetadata TITLE\n", "vornix_StopUpdateThread\n", "vornix_ExitProcess\n",
      "vornix_FreeParameters\n"};
  std::size_t at = 0;
  for (const auto& line : inOrder) {
    // The search starts at the previous match, so the lines must appear in the listed order,
    // though other calls may lie between them.
    const auto found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "in\n" << text;
    // A missing line leaves the position where it was, so the remaining lines are still checked
    // and one gap does not fail them all.
    if (found != std::string::npos) at = found;
  }
  // The start call is made on the loop's own thread and the wait on this one, so their order in
  // the record is not fixed. Only their presence is checked.
  EXPECT_NE(text.find("vornix_StartUpdateThread 0\n"), std::string::npos);
  EXPECT_NE(text.find("vornix_WaitUpdateThreadReady 5000\n"), std::string::npos);
}

}  // namespace
}  // namespace control_test
