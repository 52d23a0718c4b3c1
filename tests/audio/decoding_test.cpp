// Decoding workers, task messages, buffer-queue flags, the queue pool and the
// end-of-playback tracker.
#include <gtest/gtest.h>

#include <thread>

#include "audio/audio_asset.h"
#include "audio/audio_test_util.h"
#include "audio/decoding.h"

namespace {

// Steps the decoding side by hand and checks its bookkeeping: which worker gets a task, when
// messages take effect, when a buffer queue returns to its pool, and which ended-voice records the
// game receives. The fixture picks decoding mode 0 before the library starts, so tests run a
// worker with DecoderWorkerPass and see the state between passes; it restores mode 1 after the
// library is down. Tasks, queues and voices meet in the shared system state, where a queue goes
// back after both the decoder and the source have let go. The last test restarts the library in
// mode 1 to run real worker threads against the mixer.
class Decoding : public AudioLibrary {
 protected:
  void SetUp() override {
    AudioSystem_SetDecodingMode(0);
    AudioLibrary::SetUp();
  }
  void TearDown() override {
    AudioLibrary::TearDown();
    AudioSystem_SetDecodingMode(1);
  }
  DecodeWorkerPool* Pool() { return QZAL_State().system->workers; }
  BufferQueuePool* Queues() { return QZAL_State().system->queues; }
  // A task over a stream that never opens a file until stepped.
  std::unique_ptr<DecodingTask> Task(uint32_t voiceId) {
    return std::make_unique<DecodingTask>(std::make_unique<WavFileStream>("/nonexistent/file.wav"), Queues()->Take(),
                                          voiceId);
  }
};

}  // namespace

TEST_F(Decoding, ANewTaskGoesToTheFirstOfTheLeastLoadedWorkers) {
  // Tasks go straight into the incoming lists, past AddTask, to fix the loads. Workers 1 and 2 tie
  // at one task, and the lower index must win, so worker 1 ends with two.
  const int loads[] = {3, 1, 1, 2};
  uint32_t id = 1;
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < loads[w]; ++i) Pool()->Worker(w)->incoming.push_back(Task(id++));
  Pool()->AddTask(Task(99));
  EXPECT_EQ(Pool()->Worker(1)->incoming.size(), 2u);
  EXPECT_EQ(Pool()->Worker(2)->incoming.size(), 1u);
}

TEST_F(Decoding, MessagesWaitForAnOpenStreamAndFinishedTasksRefuseThem) {
  const std::string path = ::testing::TempDir() + "decoding_msg.wav";
  {
    std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 36 + 8, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                1,   0,   1,   0,   0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0,
                                'd', 'a', 't', 'a', 8,  0,   0,   0,   1,   0,   2,   0,   3,   0,   4,   0};
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(wav.data(), 1, wav.size(), f);
    fclose(f);
  }
  auto task = std::make_unique<DecodingTask>(std::make_unique<WavFileStream>(path), Queues()->Take(), 500);
  // The pool takes ownership below, but the task object stays where it is, so this pointer can
  // still inspect it. It must not be used once the tick has collected the task.
  DecodingTask* t = task.get();
  task->PushMessage(TaskMessage::At(kMessageLoopEnd, 2.0 / 48000.0));
  // Still opening: the message stays queued.
  task->Start();
  EXPECT_EQ(t->Messages().size(), 1u);
  Pool()->AddTask(std::move(task));
  // This pass opens the stream and then applies the waiting message. The position was given in
  // seconds, and 2 / 48000 s at 48000 Hz becomes frame 2.
  DecoderWorkerPass(Pool()->Worker(0));
  EXPECT_EQ(t->State(), kTaskDecoding);
  EXPECT_TRUE(t->Messages().empty());
  EXPECT_EQ(t->Stream()->LoopEnd(), 2);

  // Posting finds the task by voice id and just queues the message; the state changes in the next
  // worker pass.
  Pool()->PostMessage(500, TaskMessage{kMessageStop, 0, 0.0});
  DecoderWorkerPass(Pool()->Worker(0));
  EXPECT_EQ(t->State(), kTaskFinished);
  log.clear();
  // The finished task is still registered, so this is a warning about a late message. After the
  // tick the id is unknown and the same call logs an error instead.
  Pool()->PostMessage(500, TaskMessage::Loop(true));
  EXPECT_TRUE(Logged(
      "Warning: Message for sound with id 500 was rejected as it has finished and is waiting to deinitialise\n"));
  QZAL_Tick();  // collects it
  log.clear();
  Pool()->PostMessage(500, TaskMessage::Loop(true));
  EXPECT_TRUE(Logged("Error: Could not find decoding task for sound with id 500\n"));
  unlink(path.c_str());
}

TEST_F(Decoding, InitialMessagesCarryTheVoicesLoopAndStart) {
  struct Row {
    float voiceStart, assetStart;
    size_t messages;
    double seek;
  };
  // A negative voice start means none was given, and the asset's applies. Zero counts as given: in
  // the last row it overrides 2.5. A seek message is added for a start above zero, so the count is
  // 4 with one and 3 without.
  const Row rows[] = {{-1.0f, 2.5f, 4, 2.5}, {-1.0f, 0.0f, 3, 0.0}, {1.25f, 2.5f, 4, 1.25}, {0.0f, 2.5f, 3, 0.0}};
  for (const Row& r : rows) {
    AudioAsset asset;
    asset.streamed = 1;
    asset.filePath = "/nonexistent.wav";
    asset.startPosition = r.assetStart;
    AudioNoise voice;
    voice.Init();
    voice.sourceSlot = 0;
    voice.id = 777;
    voice.startOffset = r.voiceStart;
    voice.loop = 1;
    voice.loopEnd = 1.5;
    auto task = DecodingTask::Create(&voice, &asset);
    ASSERT_TRUE(task);
    ASSERT_EQ(task->Messages().size(), r.messages);
    EXPECT_EQ(task->Messages()[0].kind, kMessageLoopState);
    EXPECT_EQ(task->Messages()[0].flag, 1);
    EXPECT_EQ(task->Messages()[2].seconds, 1.5);
    if (r.messages == 4) { EXPECT_EQ(task->Messages()[3].seconds, r.seek); }
    // This task never runs and its queue never reaches a source, so both sides are released by
    // hand to put the queue back in the pool.
    task->Queue()->SetFlags(kQueueDecoderDone | kQueueSourceReleased);
  }
}

TEST_F(Decoding, QueueFlagsReturnTheQueueOnceWhenBothSidesLetGo) {
  BufferQueue* q = Queues()->Take();
  // Counted after the take, so a single return shows as available + 1.
  const size_t available = Queues()->AvailableCount();
  StreamItem* item = q->TakeFree();
  ASSERT_NE(item, nullptr);
  q->SetFlags(kQueueSourceReleased);
  // Released by the source: decoded items go straight back, none is handed out.
  q->Submit(item);
  EXPECT_EQ(q->FilledCount(), 0u);
  EXPECT_EQ(q->TakeFree(), nullptr);
  EXPECT_EQ(Queues()->AvailableCount(), available);
  // The second of the two flags completes the pair: the queue goes back with its flags cleared and
  // both items free, ready for its next user.
  q->SetFlags(kQueueDecoderDone);
  EXPECT_EQ(Queues()->AvailableCount(), available + 1);
  EXPECT_EQ(q->GetFlags(), 0u);
  EXPECT_EQ(q->FreeCount(), 2u);
  // The flags were cleared, so this call supplies a whole new pair and adds one more return. The
  // lone flag after it is half a pair and leaves the count at available + 2.
  q->SetFlags(kQueueDecoderDone | kQueueSourceReleased);
  q->SetFlags(kQueueDecoderDone);  // after both: no second return
  EXPECT_EQ(Queues()->AvailableCount(), available + 2);
}

TEST_F(Decoding, FlagsRacedByTwoThreadsReturnTheQueueExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    BufferQueue* q = Queues()->Take();
    const size_t available = Queues()->AvailableCount();
    // Either thread may set the completing flag. Two returns would show as available + 2 and a
    // missed one as available, so the test catches both ways of losing the race.
    std::thread a([q] { q->SetFlags(kQueueDecoderDone); });
    std::thread b([q] { q->SetFlags(kQueueSourceReleased); });
    a.join();
    b.join();
    ASSERT_EQ(Queues()->AvailableCount(), available + 1) << round;
  }
}

TEST_F(Decoding, PoolSizesFollowTheVoiceCount) {
  // The rows fit half the voices, but at least 32 and no more than the voices themselves: 200
  // gives 100, 48 gives 32 rather than 24, and 20 gives 20. The order makes the pool both grow and
  // shrink.
  const std::pair<int, size_t> rows[] = {{48, 32}, {200, 100}, {8, 8}, {40, 32}, {64, 32}, {20, 20}};
  for (auto [voices, queues] : rows) {
    QZAL_EngineSetNumVoices(voices);
    EXPECT_EQ(Queues()->Count(), queues) << voices;
    EXPECT_EQ(Queues()->AvailableCount(), queues) << voices;
    EXPECT_EQ(Pool()->WorkerCount(), 4);
  }
  // Beyond the pool: extra queues join the array, not the available list.
  QZAL_EngineSetNumVoices(8);
  std::vector<BufferQueue*> taken;
  // The ninth take finds the eight pooled queues gone and still has to return one.
  for (int i = 0; i < 9; ++i) taken.push_back(Queues()->Take());
  EXPECT_EQ(Queues()->Count(), 9u);
  EXPECT_EQ(Queues()->AvailableCount(), 0u);
}

TEST_F(Decoding, AStopByRequestAndTheSourceStoppingGiveOneRecord) {
  // One second of sound, 48000 frames, while the test renders 5 x 1600 = 8000. No voice reaches
  // its natural end, so stopped == 1 below must come from a stop.
  static int16_t data[48000] = {};
  for (int16_t& s : data) s = 1000;
  const int32_t sound = AddTestAsset("snd", AL_FORMAT_MONO16, data, sizeof data, 48000);
  const int32_t voice = Play(sound);
  Render(1600);
  ASSERT_EQ(QZAL_AudioStop(voice), AudioResult_Ok);  // fades: the mixer stops it later
  Render(1600);
  Render(1600);
  QZAL_Tick();
  // The voice reused at once by a new play must not end with the old stop.
  const int32_t second = Play(sound);
  Render(1600);
  QZAL_Tick();
  QZAL_EndedVoice e;
  ASSERT_EQ(QZAL_AudioPopEndedVoice(&e), AudioResult_Ok);
  EXPECT_EQ(e.voiceId, voice);
  EXPECT_EQ(e.stopped, 1);
  EXPECT_EQ(QZAL_AudioPopEndedVoice(&e), AudioResult_NoData);
  // Stopped at once and played again in the same frame: still one record each.
  QZAL_AudioStopAll(true);
  const int32_t third = Play(sound);
  Render(1600);
  QZAL_Tick();
  ASSERT_EQ(QZAL_AudioPopEndedVoice(&e), AudioResult_Ok);
  EXPECT_EQ(e.voiceId, second);
  EXPECT_EQ(e.stopped, 1);
  EXPECT_EQ(QZAL_AudioPopEndedVoice(&e), AudioResult_NoData);
  // A voice-count change ends every recorded voice as stopped.
  QZAL_EngineSetNumVoices(64);
  ASSERT_EQ(QZAL_AudioPopEndedVoice(&e), AudioResult_Ok);
  EXPECT_EQ(e.voiceId, third);
  EXPECT_EQ(e.stopped, 1);
  EXPECT_EQ(QZAL_AudioPopEndedVoice(&e), AudioResult_NoData);
}

TEST_F(Decoding, ThreadedWorkersStreamWhileTheMixerPlays) {
  // The fixture has already started the library in mode 0, and the mode takes effect at start, so
  // the library is shut down and started again.
  QZAL_Quit();
  AudioSystem_SetDecodingMode(1);
  QZAL_Init();
  const std::string path = ::testing::TempDir() + "decoding_threads.wav";
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                              1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0x40, 0x9C, 0, 0};
  wav[4] = 36;
  // Adds 40000 bytes, or 20000 two-byte samples, none of them zero, so any audible frame can be
  // told from a gap.
  wav.resize(wav.size() + 40000, 0x10);
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(wav.data(), 1, wav.size(), f);
  fclose(f);
  int32_t stream = -1;
  QZAL_StreamCreate(path.c_str(), false, &stream);
  const int32_t voice = Play(stream);
  ALsource* src = SourceOf(voice);
  // The workers decode on their own clock; the mix waits for data as long as it takes.
  size_t frames = 0;
  while (SourceState(src) != AL_STOPPED) {
    std::vector<float> b = Render(1024);
    // Counts the left channel of the stereo output. Blocks mixed while data is late are zero and
    // add nothing, so the total is 20000 at any worker speed unless frames are lost or played
    // twice.
    for (size_t i = 0; i < b.size(); i += 2) frames += b[i] != 0.0f;
    std::this_thread::yield();
  }
  EXPECT_EQ(frames, 20000u);
  unlink(path.c_str());
}
