// The request list, event posting and the pump, watched through a recording
// dispatcher and a map store behind the map hooks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/call.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_map.h"
#include "corelib/ds_tables.h"
#include "io/async_pump.h"
#include "io/async_request.h"
#include "io_fixture.h"

namespace {

using namespace iotest;

class AsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMapHooks();
    InstallRecordingDispatcher();
    DrainRequests();
  }
  void TearDown() override {
    DrainRequests();
    Async_SetEventDispatcher(nullptr);
    Async_SetMapHooks(AsyncMapHooks{});
    Buffer_FreeAll();
  }
  static int32_t MapWith(const char* key, double value) {
    AsyncMapPair pair;
    pair.key = key;
    pair.number = value;
    return AsyncMap_Create(&pair, 1);
  }
};

// A stand-in for an HTTP request: a completion that reports the status.
int32_t HttpLikeCompletion(HTTP_REQ_CONTEXT* record, void*, int32_t* map) {
  AsyncMapPair pairs[2];
  pairs[0].key = "id";
  pairs[0].number = record->id;
  pairs[1].key = "status";
  pairs[1].number = 0;
  *map = AsyncMap_Create(pairs, 2);
  return kAsyncEventHttp;
}

TEST_F(AsyncTest, NewRecordsAreFilledAsDocumented) {
  HTTP_REQ_CONTEXT* r = new HTTP_REQ_CONTEXT("http://127.0.0.1/x", 4, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(r->state, kAsyncCreated);
  EXPECT_EQ(r->httpStatus, 200);
  EXPECT_EQ(r->contentLength, -1);
  EXPECT_EQ(r->capacity, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r->resultBuffer[i], 0xFF);
  EXPECT_STREQ(r->url, "http://127.0.0.1/x");
  EXPECT_GE(r->headerMap, 0);
  EXPECT_EQ(Maps().count(r->headerMap), 1u);
  const int32_t header = r->headerMap;
  AsyncRequest_RemoveAndDelete(r);
  EXPECT_EQ(Maps().count(header), 0u);  // the header map dies with the record
  AsyncRequest_RemoveAndDelete(r);      // no longer listed: nothing happens (r is not read)
}

TEST_F(AsyncTest, PostedEventsFireInPostingOrderAndRequestsNewestFirst) {
  const uint32_t before = *AsyncRequest_IdCounter();
  Async_PostEvent(MapWith("n", 1), kAsyncEventSystem);
  Async_PostEvent(MapWith("n", 2), kAsyncEventSystem);
  // Ids are shared: this request's id is two above the counter before the posts.
  HTTP_REQ_CONTEXT* a = new HTTP_REQ_CONTEXT("a", 0, HttpLikeCompletion, nullptr, nullptr, false);
  HTTP_REQ_CONTEXT* b = new HTTP_REQ_CONTEXT("b", 0, HttpLikeCompletion, nullptr, nullptr, false);
  EXPECT_EQ(a->id, before + 2);
  EXPECT_EQ(b->id, before + 3);
  a->state = kAsyncDone;
  b->state = kAsyncDone;
  Async_Pump();
  ASSERT_EQ(Fired().size(), 4u);
  EXPECT_EQ(Value(Fired()[0], "id"), NumberText(before + 3));  // newest request first
  EXPECT_EQ(Value(Fired()[1], "id"), NumberText(before + 2));
  EXPECT_EQ(Value(Fired()[2], "n"), "1");
  EXPECT_EQ(Value(Fired()[3], "n"), "2");
  EXPECT_EQ(AsyncRequest_Head(), nullptr);
  EXPECT_TRUE(Maps().empty());  // every event map destroyed after its event
  EXPECT_EQ(g_AsyncCurrentMaps.asyncMap, -1);
}

TEST_F(AsyncTest, ReceivingRequestsGetProgressEveryFrameUntilDone) {
  HTTP_REQ_CONTEXT* r = new HTTP_REQ_CONTEXT("http://127.0.0.1/f", 0, HttpLikeCompletion, nullptr, nullptr, false);
  r->state = kAsyncReceiving;
  r->contentLength = 100;
  r->received = 40;
  const uint32_t id = r->id;
  Async_Pump();
  Async_Pump();  // no new bytes: still a progress event
  r->state = kAsyncDone;
  Async_Pump();
  ASSERT_EQ(Fired().size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Fired()[i].subtype, kAsyncEventHttp);
    EXPECT_EQ(Fired()[i].map, (std::vector<std::pair<std::string, std::string>>{
                                   {"id", NumberText(id)},
                                   {"status", "1"},
                                   {"url", "http://127.0.0.1/f"},
                                   {"contentLength", "100"},
                                   {"sizeDownloaded", "40"}}));
  }
  EXPECT_EQ(Value(Fired()[2], "status"), "0");
}

TEST_F(AsyncTest, OneProgressEventPerRequestPerPumpThoughTheWalkRestarts) {
  // List: receiving, done, receiving, done. Each completion restarts the walk at
  // the head; the requests it already visited get no second progress event.
  HTTP_REQ_CONTEXT* doneLast = new HTTP_REQ_CONTEXT("d2", 0, HttpLikeCompletion, nullptr, nullptr, false);
  HTTP_REQ_CONTEXT* second = new HTTP_REQ_CONTEXT("r2", 0, HttpLikeCompletion, nullptr, nullptr, false);
  HTTP_REQ_CONTEXT* doneFirst = new HTTP_REQ_CONTEXT("d1", 0, HttpLikeCompletion, nullptr, nullptr, false);
  HTTP_REQ_CONTEXT* first = new HTTP_REQ_CONTEXT("r1", 0, HttpLikeCompletion, nullptr, nullptr, false);
  doneLast->state = kAsyncDone;
  doneFirst->state = kAsyncDone;
  second->state = kAsyncReceiving;
  first->state = kAsyncReceiving;
  Async_Pump();
  std::vector<std::string> urlsAndStatus;
  for (const FiredEvent& e : Fired()) urlsAndStatus.push_back(Value(e, "url") + " " + Value(e, "status"));
  EXPECT_EQ(urlsAndStatus, (std::vector<std::string>{"r1 1", "<missing> 0", "r2 1", "<missing> 0"}));
  EXPECT_EQ(AsyncRequest_Head(), first);
  // The next pump gives each of them its next progress event.
  Fired().clear();
  Async_Pump();
  EXPECT_EQ(Fired().size(), 2u);
}

// A script may destroy async_load (or the response headers map) in its event
// and make a map of its own, which takes the freed slot. The pump's clean-up
// after the event must leave that new map alone.
TEST_F(AsyncTest, MapsDestroyedByTheEventAreNotDestroyedAgainInANewOwnersSlot) {
  Async_SetMapHooks(iotest::RealDsMapHooks());
  static HTTP_REQ_CONTEXT* record;
  static int32_t victim, made;
  enum Kind { kPosted, kProgress, kHeaders };
  for (Kind kind : {kPosted, kProgress, kHeaders}) {
    SCOPED_TRACE(kind);
    victim = made = -1;
    record = new HTTP_REQ_CONTEXT("u", 0, HttpLikeCompletion, nullptr, nullptr, false);
    record->state = kind == kProgress ? kAsyncReceiving : kAsyncDone;
    if (kind == kPosted) {
      AsyncRequest_RemoveAndDelete(record);
      record = Async_PostEvent(AsyncMap_Create(nullptr, 0), kAsyncEventSystem);
    }
    static Kind current;
    current = kind;
    DuringEvent() = [](int32_t) {
      victim = current == kHeaders ? record->headerMap : g_AsyncCurrentMaps.asyncMap;
      DestroyDsMap(victim, true);
      made = DsMap_Create();
    };
    Async_Pump();
    DuringEvent() = nullptr;
    ASSERT_GE(victim, 0);
    ASSERT_EQ(made, victim) << "the new map should take the freed slot";
    EXPECT_NE(g_DsMaps.Get(made), nullptr) << "the script's new map was destroyed";
    DestroyDsMap(made, true);
    DrainRequests();
  }
}

TEST_F(AsyncTest, EventsPostedDuringAnEventFireInTheSamePump) {
  DuringEvent() = [](int32_t subtype) {
    if (subtype == kAsyncEventSystem) Async_PostEvent(-1, kAsyncEventSocial);
  };
  Async_PostEvent(-1, kAsyncEventSystem);
  Async_Pump();
  ASSERT_EQ(Fired().size(), 2u);
  EXPECT_EQ(Fired()[1].subtype, kAsyncEventSocial);
}

int g_cleanups = 0;

TEST_F(AsyncTest, NoEventBelowSixtyAndNoneWithoutCompletion) {
  g_cleanups = 0;
  auto cleanup = [](HTTP_REQ_CONTEXT*) { ++g_cleanups; };
  HTTP_REQ_CONTEXT* silent = new HTTP_REQ_CONTEXT(nullptr, 0, nullptr, cleanup, nullptr, false);
  silent->state = kAsyncDone;
  HTTP_REQ_CONTEXT* low = new HTTP_REQ_CONTEXT(
      nullptr, 0,
      [](HTTP_REQ_CONTEXT*, void*, int32_t* map) {
        *map = AsyncMap_Create(nullptr, 0);
        return 59;
      },
      cleanup, nullptr, false);
  low->state = kAsyncDone;
  HTTP_REQ_CONTEXT* inactive = new HTTP_REQ_CONTEXT(nullptr, 0, HttpLikeCompletion, nullptr, nullptr, false);
  inactive->state = kAsyncDone;
  inactive->active = 0;
  Async_Pump();
  EXPECT_TRUE(Fired().empty());
  EXPECT_EQ(g_cleanups, 2);
  EXPECT_EQ(AsyncRequest_Head(), inactive);
  // Only the inactive record's header map is left: the refused event's map went too.
  EXPECT_EQ(Maps().size(), 1u);
}

std::vector<std::string> g_order;

RValue& DeferredTarget(CInstance*, CInstance*, RValue& result, int argc, RValue** args) {
  g_order.push_back("call " + std::to_string(argc) + " " + NumberText(args[0]->real));
  return result;
}

TEST_F(AsyncTest, DeferredCallsRunBeforeTheEventsOfTheSamePump) {
  g_order.clear();
  DuringEvent() = [](int32_t) { g_order.push_back("event"); };
  Async_PostEvent(-1, kAsyncEventSystem);
  RValue method{};
  Method_CreateFromFunction(&method, DeferredTarget, nullptr);
  RValue argument{};
  RValue_FromReal(&argument, 42);
  Async_AddDeferredCall(method, argument);
  Async_Pump();
  EXPECT_EQ(g_order, (std::vector<std::string>{"call 1 42", "event"}));
  g_order.clear();
  Async_Pump();  // the list was emptied
  EXPECT_TRUE(g_order.empty());
}

// A script error thrown out of an event still frees the record and its map, and
// the next pump runs normally.
TEST_F(AsyncTest, AnErrorLeavingAnEventCleansUp) {
  DuringEvent() = [](int32_t subtype) {
    if (subtype == kAsyncEventSystem) throw std::runtime_error("script error");
  };
  Async_PostEvent(MapWith("n", 1), kAsyncEventSystem);
  Async_PostEvent(-1, kAsyncEventSocial);
  EXPECT_THROW(Async_Pump(), std::runtime_error);
  // Left: only the header map of the record that was not reached yet.
  EXPECT_EQ(Maps().size(), 1u);
  for (const auto& [index, pairs] : Maps()) EXPECT_TRUE(pairs.empty()) << index;
  EXPECT_EQ(g_AsyncCurrentMaps.asyncMap, -1);
  std::thread poster([] { Async_PostEvent(-1, kAsyncEventSocial); });  // the lock was released
  poster.join();
  Async_Pump();
  ASSERT_EQ(Fired().size(), 3u);
  EXPECT_EQ(Fired()[1].subtype, kAsyncEventSocial);
  EXPECT_EQ(Fired()[2].subtype, kAsyncEventSocial);
  EXPECT_EQ(AsyncRequest_Head(), nullptr);
}

TEST_F(AsyncTest, PostingWithABufferDeletesItAfterTheEvent) {
  const int32_t b = Buffer_Create(4, buffer_fixed, 1);
  Async_PostEventWithBuffer(-1, b, kAsyncEventNetworking);
  EXPECT_NE(Buffer_Get(b), nullptr);
  Async_Pump();
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Fired()[0].subtype, kAsyncEventNetworking);
  EXPECT_EQ(Buffer_Get(b), nullptr);
}

TEST_F(AsyncTest, PostingFromManyThreadsLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) Async_PostEvent(-1, kAsyncEventSystem);
    });
  }
  for (int i = 0; i < 20; ++i) Async_Pump();  // the pump runs while they post
  for (std::thread& t : threads) t.join();
  Async_Pump();
  EXPECT_EQ(Fired().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
