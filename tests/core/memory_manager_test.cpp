#include "core/memory_manager.h"
#include "core/rvalue_pool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <deque>
#include <vector>

#include "core/bucket.h"
#include "core/error.h"
#include "base/console.h"

namespace {

#ifdef ENGINE_PLAIN_HEAP
constexpr bool kPlainHeap = true;
#else
constexpr bool kPlainHeap = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer heaps abort on absurd requests instead of returning null.
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif

#define SKIP_WITHOUT_POOLS() \
  if (kPlainHeap) GTEST_SKIP() << "ENGINE_PLAIN_HEAP serves every request from the tracked heap"

constexpr uint8_t kFill = 0x78;

class MemoryManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MemoryManager::Init(); }
};

void* Alloc(size_t size, bool clear = false) { return MemoryManager::Alloc(size, __FILE__, __LINE__, clear); }
void* ReAlloc(void* p, size_t size, bool clear = false) {
  return MemoryManager::ReAlloc(p, size, __FILE__, __LINE__, clear);
}

uint8_t PatternByte(size_t i, uint8_t seed) { return static_cast<uint8_t>(i * 31 + seed); }

void Fill(void* p, size_t n, uint8_t seed) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = PatternByte(i, seed);
}

// Index of the first byte that differs from the pattern, or n.
size_t PatternEnd(const void* p, size_t n, uint8_t seed) {
  auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != PatternByte(i, seed)) return i;
  return n;
}

bool AllBytes(const void* p, size_t from, size_t to, uint8_t value) {
  auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = from; i < to; ++i)
    if (b[i] != value) return false;
  return true;
}

// Lines written to the consoles while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    s_lines.clear();
    Console_SetDebuggerSink(&Collect);
  }
  ~ConsoleCapture() { Console_SetDebuggerSink(nullptr); }
  const std::vector<std::string>& Lines() const { return s_lines; }

 private:
  static void Collect(const char* text) { s_lines.emplace_back(text); }
  static inline std::vector<std::string> s_lines;
};

// Texts raised through the error path while it lives.
class RaisedCapture {
 public:
  RaisedCapture() {
    s_texts.clear();
    Error_SetObserver(&Collect);
  }
  ~RaisedCapture() { Error_SetObserver(nullptr); }
  const std::vector<std::string>& Texts() const { return s_texts; }

 private:
  static void Collect(const char* text) { s_texts.emplace_back(text); }
  static inline std::vector<std::string> s_texts;
};

// The registered pools, smallest first (8 .. 512, then 16384).
std::vector<CBucketBase*> RegisteredPools() {
  std::vector<CBucketBase*> pools;
  for (size_t size : {8, 16, 32, 64, 128, 256, 512, 16384}) {
    void* p = Alloc(size);
    pools.push_back(MemoryManager::FindBucket(p));
    MemoryManager::Free(p);
  }
  return pools;
}

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

TEST_F(MemoryManagerTest, RequestSizePicksPoolOrHeap) {
  struct Case {
    size_t size;
    uint32_t cell;  // 0: tracked heap
  } cases[] = {{1, 8},     {8, 8},     {9, 16},    {16, 16},       {17, 32},   {32, 32},    {33, 64},
               {64, 64},   {65, 128},  {128, 128}, {129, 256},     {256, 256}, {257, 512},  {512, 512},
               {513, 0},   {16383, 0}, {16384, 16384}, {16385, 0}, {32768, 0}, {100000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* p = Alloc(c.size);
    ASSERT_NE(p, nullptr);
    uint32_t cell = kPlainHeap ? 0 : c.cell;
    CBucketBase* pool = MemoryManager::FindBucket(p);
    if (cell) {
      ASSERT_NE(pool, nullptr);
      EXPECT_EQ(pool->GetCellSize(), cell);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % cell, 0u);
      EXPECT_FALSE(MemoryManager::IsTracked(p));
    } else {
      EXPECT_EQ(pool, nullptr);
      EXPECT_TRUE(MemoryManager::IsTracked(p));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    }
    Fill(p, c.size, 1);
    EXPECT_EQ(PatternEnd(p, c.size, 1), c.size);
    MemoryManager::Free(p);
  }
}

TEST_F(MemoryManagerTest, SizeZeroGivesNullWithoutReport) {
  ConsoleCapture capture;
  EXPECT_EQ(Alloc(0), nullptr);
  EXPECT_EQ(Alloc(0, true), nullptr);
  EXPECT_EQ(MemoryManager::AllocAligned(0, 64, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(capture.Lines().empty());
}

// A private pool small enough to exhaust a block in a test.
using SmallPool = CBucket<64, 4096, false>;

TEST_F(MemoryManagerTest, FreshBlockHandsOutHighestCellFirstFilled) {
  SKIP_WITHOUT_POOLS();
  // A new pool on every run (a repeated run must not meet the blocks of the
  // last one); pools are never deleted, so they stay reachable here.
  static std::deque<SmallPool> pools;
  SmallPool& pool = pools.emplace_back();
  constexpr uint32_t kCellsPerBlock = 4096 / 64 - 1;
  std::vector<uint8_t*> cells;
  for (uint32_t i = 0; i < kCellsPerBlock; ++i) cells.push_back(static_cast<uint8_t*>(pool.TakeCell(false)));
  EXPECT_EQ(pool.CellsFree(), 0u);
  EXPECT_EQ(pool.CellsInUse(), kCellsPerBlock);
  for (uint32_t i = 0; i < kCellsPerBlock; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cells[i]) % 64, 0u);
    EXPECT_TRUE(AllBytes(cells[i], 0, 64, kFill));
    if (i > 0) {
      EXPECT_EQ(cells[i], cells[i - 1] - 64);
    }
  }
  // The block is used up: the next cell comes from a new block.
  auto* next = static_cast<uint8_t*>(pool.TakeCell(true));
  EXPECT_EQ(pool.CellsFree(), kCellsPerBlock - 1);
  EXPECT_TRUE(AllBytes(next, 0, 64, 0));
  cells.push_back(next);

  int localCell = 0;
  EXPECT_FALSE(pool.FreeCell(&localCell));
  void* elsewhere = RValuePool.TakeCell(false);
  EXPECT_FALSE(pool.FreeCell(elsewhere));
  EXPECT_TRUE(RValuePool.FreeCell(elsewhere));
  for (uint8_t* c : cells) EXPECT_TRUE(pool.FreeCell(c));
  EXPECT_EQ(pool.CellsInUse(), 0u);
  EXPECT_EQ(pool.CellsFree(), 2 * kCellsPerBlock);

  int64_t checked = g_BucketCellsChecked.load();
  pool.CheckFreeList();
  EXPECT_EQ(g_BucketCellsChecked.load() - checked, 2 * kCellsPerBlock);
  EXPECT_FALSE(g_BucketPoolFault.load());
}

TEST_F(MemoryManagerTest, RegisteredPoolFreshBlockStartsAtTop) {
  SKIP_WITHOUT_POOLS();
  void* probe = Alloc(512);
  CBucketBase* pool = MemoryManager::FindBucket(probe);
  ASSERT_NE(pool, nullptr);
  MemoryManager::Free(probe);
  // Use up the free cells so the next request makes a block.
  std::vector<void*> drained;
  for (uint32_t n = pool->CellsFree(); n > 0; --n) drained.push_back(Alloc(512));
  ASSERT_EQ(pool->CellsFree(), 0u);
  auto* first = static_cast<uint8_t*>(Alloc(300));
  auto* second = static_cast<uint8_t*>(Alloc(512));
  EXPECT_EQ(pool->CellsFree(), pool->BlockBytes() / 512 - 3);
  EXPECT_EQ(second, first - 512);
  EXPECT_EQ(MemoryManager::FindBucket(first), pool);
  EXPECT_TRUE(AllBytes(first, 0, 512, kFill));
  EXPECT_TRUE(AllBytes(second, 0, 512, kFill));
  MemoryManager::Free(first);
  MemoryManager::Free(second);
  for (void* p : drained) MemoryManager::Free(p);
}

TEST_F(MemoryManagerTest, ClearZeroesTheWholeReusedCell) {
  SKIP_WITHOUT_POOLS();
  auto* dirty = static_cast<uint8_t*>(Alloc(8));
  std::memset(dirty, 0xAB, 8);
  MemoryManager::Free(dirty);
  auto* again = static_cast<uint8_t*>(Alloc(3, true));
  ASSERT_EQ(again, dirty);  // the freed cell is the head of its free list
  EXPECT_TRUE(AllBytes(again, 0, 8, 0));
  MemoryManager::Free(again);
}

TEST_F(MemoryManagerTest, CorruptFreeListEndsTheProcess) {
  SKIP_WITHOUT_POOLS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static SmallPool pool;
  EXPECT_DEATH(
      {
        pool.TakeCell(false);
        void* below = pool.TakeCell(false);
        static int stray;
        // The freed cell is the free list's head; point its link at memory that
        // no block holds.
        pool.FreeCell(below);
        *static_cast<void**>(below) = &stray;
        pool.CheckFreeList();
      },
      "");
}

// ---------------------------------------------------------------------------
// ReAlloc
// ---------------------------------------------------------------------------

TEST_F(MemoryManagerTest, ReAllocMovesCopiesAndClearsGrowth) {
  // kEither: the run-time heap decides whether a heap block grows in place.
  enum Expect { kSame, kMoved, kNull, kEither };
  struct Case {
    const char* name;
    size_t from;
    size_t to;
    bool clear;
    Expect expect;
  } cases[] = {
      {"cell to smaller size of same pool", 16, 12, false, kSame},
      {"cell grows within its cell", 40, 60, false, kSame},
      {"cell to its own size", 16, 16, false, kSame},
      {"cell to zero frees", 16, 0, false, kNull},
      {"cell to larger cell, growth cleared", 16, 40, true, kMoved},
      {"cell to smaller pool", 200, 40, false, kMoved},
      {"cell to heap", 64, 1000, false, kMoved},
      {"heap to cell", 1000, 100, false, kMoved},
      {"heap to heap, growth cleared", 600, 700, true, kEither},
      {"heap to a far larger heap block, growth cleared", 600, 300000, true, kEither},
      {"heap to smaller heap", 20000, 1500, false, kEither},
      {"heap to same size", 700, 700, false, kSame},
      {"heap to zero frees", 700, 0, false, kNull},
      // Blocks of a large page or more start on one.
      {"large block grows, growth cleared", 3 << 20, 5 << 20, true, kEither},
      {"large block shrinks to a heap block", 3 << 20, 20000, false, kEither},
      {"heap block grows into a large one", 20000, 3 << 20, true, kEither},
  };
  // A pool takes its pages on first use and keeps them: use each size once
  // first, so that the counts below see only the blocks of the case.
  for (const Case& c : cases) {
    for (size_t size : {c.from, c.to}) {
      if (size > 0) MemoryManager::Free(Alloc(size));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t trackedBefore = MemoryManager::TrackedBytes();
    void* p = Alloc(c.from);
    Fill(p, c.from, 7);
    void* n = ReAlloc(p, c.to, c.clear);
    switch (c.expect) {
      case kNull:
        EXPECT_EQ(n, nullptr);
        EXPECT_EQ(MemoryManager::TrackedBytes(), trackedBefore);
        continue;
      case kSame:
        if (!kPlainHeap || c.from == c.to) {
          EXPECT_EQ(n, p);
        }
        break;
      case kMoved:
        if (!kPlainHeap) {
          EXPECT_NE(n, p);
        }
        break;
      case kEither:
        break;
    }
    ASSERT_NE(n, nullptr);
    size_t kept = std::min(c.from, c.to);
    EXPECT_EQ(PatternEnd(n, kept, 7), kept);
    if (c.clear && c.to > c.from) {
      EXPECT_TRUE(AllBytes(n, c.from, c.to, 0));
    }
    EXPECT_EQ(MemoryManager::IsTracked(n), kPlainHeap || (c.to > 512 && c.to != 16384));
    if (MemoryManager::IsTracked(n)) {
      EXPECT_EQ(MemoryManager::TrackedBytes() - trackedBefore, static_cast<int64_t>(c.to));
    }
    MemoryManager::Free(n);
    EXPECT_EQ(MemoryManager::TrackedBytes(), trackedBefore);
  }
}

TEST_F(MemoryManagerTest, ReAllocOfNullAllocatesAndSetLengthClears) {
  void* p = ReAlloc(nullptr, 24, true);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllBytes(p, 0, 24, 0));
  Fill(p, 24, 3);
  MemoryManager::SetLength(&p, 3000, __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PatternEnd(p, 24, 3), 24u);
  EXPECT_TRUE(AllBytes(p, 24, 3000, 0));
  MemoryManager::SetLength(&p, 0, __FILE__, __LINE__);
  EXPECT_EQ(p, nullptr);
}

TEST_F(MemoryManagerTest, ReAllocKeepsDataOfShiftedBlock) {
  for (size_t alignment : {64, 4096}) {
    SCOPED_TRACE(alignment);
    void* p = MemoryManager::AllocAligned(3000, alignment, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    Fill(p, 3000, 5);
    void* n = ReAlloc(p, 9000, true);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(PatternEnd(n, 3000, 5), 3000u);
    MemoryManager::Free(n);
  }
}

TEST_F(MemoryManagerTest, ReAllocOfForeignBlockStopsWithTrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* foreign = std::malloc(100);
        ReAlloc(foreign, 200);
      },
      testing::KilledBySignal(SIGTRAP), "");
}

// A block of 2^31 bytes or more keeps its full size in the header.
TEST_F(MemoryManagerTest, HugeTrackedBlockKeepsItsSize) {
  constexpr size_t kHuge = (size_t{1} << 31) + 96;
  int64_t before = MemoryManager::TrackedBytes();
  auto* p = static_cast<uint8_t*>(Alloc(kHuge));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(MemoryManager::IsTracked(p));
  EXPECT_EQ(MemoryManager::TrackedBytes() - before, static_cast<int64_t>(kHuge));
  Fill(p, 64, 9);
  p[kHuge - 1] = 0x5A;
  // Shrinking copies only what the new block holds.
  void* small = ReAlloc(p, 10000);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(PatternEnd(small, 64, 9), 64u);
  EXPECT_EQ(MemoryManager::TrackedBytes() - before, 10000);
  MemoryManager::Free(small);
  EXPECT_EQ(MemoryManager::TrackedBytes(), before);
}

// ---------------------------------------------------------------------------
// Free and IsTracked on memory that is not ours
// ---------------------------------------------------------------------------

TEST_F(MemoryManagerTest, ForeignAndNullBlocksAreFreedSafely) {
  MemoryManager::Free(nullptr);
  MemoryManager::FreeC(nullptr);
  // Large enough that the run-time heap maps it on its own: the bytes ahead of
  // it may be the previous page, which must not be read.
  for (size_t size : {24, 4096, 1 << 20}) {
    SCOPED_TRACE(size);
    void* foreign = std::malloc(size);
    ASSERT_NE(foreign, nullptr);
    EXPECT_FALSE(MemoryManager::IsTracked(foreign));
    int64_t before = MemoryManager::TrackedBytes();
    MemoryManager::Free(foreign);
    EXPECT_EQ(MemoryManager::TrackedBytes(), before);
  }
}

TEST_F(MemoryManagerTest, IsTrackedIsSafeForAnyAddress) {
  static const char imageText[64] = "text inside the program image";
  char stackText[32] = "on the stack";
  long page = sysconf(_SC_PAGESIZE);
  // A page with nothing mapped right before it.
  auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(munmap(pages, page), 0);
  uint8_t* lonePage = pages + page;

  auto* tracked = static_cast<uint8_t*>(Alloc(2000));
  void* aligned = MemoryManager::AllocAligned(2000, 4096, __FILE__, __LINE__);
  void* cell = Alloc(40);

  struct Case {
    const char* name;
    const void* p;
    bool tracked;
  } cases[] = {
      {"null", nullptr, false},
      {"program image", imageText, false},
      {"inside program image", imageText + 20, false},
      {"stack", stackText, false},
      {"page start", lonePage, false},
      {"tracked block", tracked, true},
      {"inside tracked block", tracked + 64, false},
      {"aligned block", aligned, true},
      {"pool cell", cell, kPlainHeap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MemoryManager::IsTracked(c.p), c.tracked);
  }
  MemoryManager::Free(tracked);
  MemoryManager::Free(aligned);
  MemoryManager::Free(cell);
  EXPECT_FALSE(MemoryManager::IsTracked(tracked));
  munmap(lonePage, page);
}

// ---------------------------------------------------------------------------
// Aligned allocation
// ---------------------------------------------------------------------------

TEST_F(MemoryManagerTest, AlignedBlocksAreAlignedAndFreeable) {
  auto allocateAll = [] {
    for (size_t alignment : {1, 8, 16, 64, 256, 4096, 65536}) {
      for (size_t size : {1, 24, 700, 20000}) {
        SCOPED_TRACE(testing::Message() << "alignment " << alignment << " size " << size);
        void* p = MemoryManager::AllocAligned(size, alignment, __FILE__, __LINE__);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
        // Either a pool cell or a tracked block, never neither.
        EXPECT_NE(MemoryManager::FindBucket(p) != nullptr, MemoryManager::IsTracked(p));
        Fill(p, size, 2);
        EXPECT_EQ(PatternEnd(p, size, 2), size);
        MemoryManager::Free(p);
      }
    }
  };
  // The first pass may give pools their first blocks (tracked bytes that stay);
  // the second must give back everything it takes.
  allocateAll();
  int64_t before = MemoryManager::TrackedBytes();
  allocateAll();
  EXPECT_EQ(MemoryManager::TrackedBytes(), before);
}

TEST_F(MemoryManagerTest, ShiftedBlockCarriesMarker) {
  // Tracked blocks are 16-byte aligned, so a 4096 alignment nearly always moves
  // the pointer; try until one does.
  std::vector<void*> blocks;
  bool sawShift = false;
  for (int i = 0; i < 64 && !sawShift; ++i) {
    auto* p = static_cast<uint8_t*>(MemoryManager::AllocAligned(1000, 4096, __FILE__, __LINE__));
    blocks.push_back(p);
    uint32_t marker[2];
    std::memcpy(marker, p - 8, sizeof marker);
    if (marker[0] != 0x1234ABCD) continue;
    sawShift = true;
    EXPECT_NE(marker[1] & 0x80000000u, 0u);
    EXPECT_LT(marker[1] & 0x7FFFFFFFu, 4096u);
    EXPECT_GE(marker[1] & 0x7FFFFFFFu, 16u);
  }
  EXPECT_TRUE(sawShift);
  for (void* p : blocks) MemoryManager::Free(p);
}

TEST_F(MemoryManagerTest, BadAlignedRequestsFail) {
  ConsoleCapture capture;
  EXPECT_EQ(MemoryManager::AllocAligned(100, 48, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(MemoryManager::AllocAligned(SIZE_MAX - 2, 16, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(MemoryManager::AllocAligned(100, size_t{1} << 32, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(capture.Lines().empty());
}

// ---------------------------------------------------------------------------
// Failure and overflow
// ---------------------------------------------------------------------------

TEST_F(MemoryManagerTest, ImpossibleSizesFailWithReport) {
  std::vector<size_t> sizes = {SIZE_MAX, SIZE_MAX - 16};
  if (!kSanitizedHeap) sizes.push_back(size_t{1} << 60);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    ConsoleCapture capture;  // keeps the usage lines off the output
    RaisedCapture raised;
    EXPECT_EQ(Alloc(size), nullptr);
    std::string expected = "Memory allocation failed: Attempting to allocate " + std::to_string(size) + " bytes";
    bool reported = false;
    for (const std::string& text : raised.Texts()) reported |= text.find(expected) != std::string::npos;
    EXPECT_TRUE(reported);
  }
}

// A console sink that frees memory, as a log window or debugger link may: a
// report made while an allocator lock is held would deadlock on it. The death
// tests run in a child with an alarm, so a deadlock fails instead of hanging.
std::vector<void*> g_sinkBlocks;
void FreeingSink(const char*) {
  for (void* p : g_sinkBlocks) MemoryManager::Free(p);
  g_sinkBlocks.clear();
}

// Frees a tracked block whose header was overwritten, with FreeingSink
// installed; exits 0 once the report has run.
void FreeDamagedBlock() {
  alarm(10);
  // Blocks all over the address space, so that one shares the damaged block's
  // stripe.
  for (int i = 0; i < 512; ++i) g_sinkBlocks.push_back(Alloc(static_cast<size_t>(8 + i % 600)));
  auto* block = static_cast<uint8_t*>(Alloc(100000));
  std::memset(block - 20, 0, 8);  // both magic words
  Console_SetDebuggerSink(&FreeingSink);
  MemoryManager::Free(block);
  Console_SetDebuggerSink(nullptr);
  std::fprintf(stderr, "%s", g_sinkBlocks.empty() ? "freed in the report\n" : "no report\n");
  std::_Exit(0);
}

TEST_F(MemoryManagerTest, DamagedHeaderIsReportedWithNoLockHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FreeDamagedBlock(), testing::ExitedWithCode(0), "freed in the report");
}

// Takes the nursery's lock on another thread and waits for it.
void NurseryFromAnotherThread(const char*) { std::thread([] { Nursery_Capacity(); }).join(); }

// Asks the nursery for a block the address-space limit refuses, with the
// observer above watching the failure report; exits 0 once it returned.
void FailNurseryBlock() {
  alarm(10);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = rlim_t{1} << 32;  // no room for the 6 GB block
  setrlimit(RLIMIT_AS, &limit);
  Error_SetObserver(&NurseryFromAnotherThread);
  void* p = Nursery_Alloc(0xFFFFFFF0u);
  Error_SetObserver(nullptr);
  std::fprintf(stderr, "%s", p == nullptr ? "failed and reported\n" : "allocated\n");
  std::_Exit(0);
}

TEST_F(MemoryManagerTest, NurseryReportsAFailedBlockWithItsLockReleased) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FailNurseryBlock(), testing::ExitedWithCode(0), "failed and reported");
}

TEST_F(MemoryManagerTest, PlainFunctionEntries) {
  EXPECT_EQ(MemoryManager::CAlloc(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(MemoryManager::CAlloc(0, 8), nullptr);
  auto* zeroed = static_cast<uint8_t*>(MemoryManager::CAlloc(30, 20));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(AllBytes(zeroed, 0, 600, 0));
  Fill(zeroed, 600, 4);
  zeroed = static_cast<uint8_t*>(MemoryManager::ReAllocZeroed(zeroed, 900));
  EXPECT_EQ(PatternEnd(zeroed, 600, 4), 600u);
  EXPECT_TRUE(AllBytes(zeroed, 600, 900, 0));
  MemoryManager::FreeC(zeroed);

  char* copy = MemoryManager::StrDup("scratch text");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "scratch text");
  MemoryManager::FreeC(copy);
  EXPECT_EQ(MemoryManager::StrDup(nullptr), nullptr);

  void* raw = MemoryManager::Malloc(64);
  ASSERT_NE(raw, nullptr);
  MemoryManager::FreeC(raw);
}

// ---------------------------------------------------------------------------
// Global operator new and delete
// ---------------------------------------------------------------------------

TEST_F(MemoryManagerTest, OperatorNewGivesZeroedMemory) {
  for (size_t size : {16, 200, 16384, 40000}) {
    SCOPED_TRACE(size);
    void* dirty = ::operator new(size);
    std::memset(dirty, 0xCD, size);
    ::operator delete(dirty, size);
    void* fresh = ::operator new[](size);
    EXPECT_TRUE(AllBytes(fresh, 0, size, 0));
    ::operator delete[](fresh);
  }
  void* a = ::operator new(0);
  void* b = ::operator new(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  ::operator delete(a);
  ::operator delete(b);
}

TEST_F(MemoryManagerTest, OperatorNewAlignedAndFailingForms) {
  struct alignas(256) Wide {
    char bytes[300];
  };
  auto* wide = new Wide[3];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 256, 0u);
  delete[] wide;
  void* page = ::operator new(5000, std::align_val_t{4096}, std::nothrow);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
  ::operator delete(page, std::align_val_t{4096});

  ConsoleCapture quiet;  // the failures below report on the console
  EXPECT_EQ(::operator new(SIZE_MAX, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](SIZE_MAX, std::nothrow), nullptr);
  // Sizes held in a volatile so the compiler does not reject them up front.
  volatile size_t huge = SIZE_MAX;
  EXPECT_THROW(static_cast<void>(::operator new(huge)), std::bad_alloc);
  EXPECT_THROW(static_cast<void>(::operator new(huge - 8, std::align_val_t{64})), std::bad_alloc);
}

// ---------------------------------------------------------------------------
// Nursery
// ---------------------------------------------------------------------------

TEST_F(MemoryManagerTest, NurseryMainBlockGrowsToOneAndAHalfTimesTheOverflow) {
  Nursery_Reset();
  uint64_t capacity = Nursery_Capacity();
  uint32_t n = static_cast<uint32_t>(capacity + 1001);
  uint64_t need = (uint64_t{n} + 7) / 8 * 8;
  auto* p = static_cast<uint8_t*>(Nursery_Alloc(n));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  EXPECT_TRUE(AllBytes(p, 0, n, 0));  // overflow blocks start zeroed
  Fill(p, n, 6);
  Nursery_Reset();
  // One and a half times the old target, or of the request when that is more
  // than the grown target holds (the main block may be large from earlier).
  const uint64_t grown = capacity * 3 / 2 >= need ? capacity * 3 / 2 : need * 3 / 2;
  EXPECT_EQ(Nursery_Capacity(), grown);
  // Now the same request fits in the main block.
  auto* again = static_cast<uint8_t*>(Nursery_Alloc(n));
  auto* next = static_cast<uint8_t*>(Nursery_Alloc(8));
  EXPECT_EQ(next, again + need);
  Nursery_Reset();
  EXPECT_EQ(Nursery_Capacity(), grown);
}

TEST_F(MemoryManagerTest, NurseryGivesBackOnlyTheLatestAllocation) {
  Nursery_Alloc(512);
  Nursery_Reset();  // the main block now holds at least 768 bytes
  ASSERT_GE(Nursery_Capacity(), 512u);
  auto* a = static_cast<uint8_t*>(Nursery_Alloc(40));
  auto* b = static_cast<uint8_t*>(Nursery_Alloc(40));
  EXPECT_EQ(b, a + 40);
  Nursery_Free(a);  // not the latest: ignored
  Nursery_Free(nullptr);
  auto* c = static_cast<uint8_t*>(Nursery_Alloc(16));
  EXPECT_EQ(c, b + 40);
  Nursery_Free(c);
  auto* d = static_cast<uint8_t*>(Nursery_Alloc(16));
  EXPECT_EQ(d, c);
  // Odd sizes keep the next result 8-byte aligned.
  auto* e = static_cast<uint8_t*>(Nursery_Alloc(5));
  auto* f = static_cast<uint8_t*>(Nursery_Alloc(1));
  EXPECT_EQ(f, e + 8);
  Nursery_Reset();
  EXPECT_EQ(Nursery_Alloc(16), a);  // a reset starts over at the main block
  Nursery_Reset();
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

struct StatsLog {
  std::vector<std::string> keys;
  std::vector<int64_t> values;
};

int RecordStat(void* context, const char* key, int64_t value) {
  auto* log = static_cast<StatsLog*>(context);
  log->keys.emplace_back(key);
  log->values.push_back(value);
  return static_cast<int>(log->keys.size()) * 10;
}

TEST_F(MemoryManagerTest, UsageReportCallsAndPrintsNonZeroFigures) {
  struct Case {
    int64_t used, free, peak;
    bool quiet;
    std::vector<std::string> keys;
    std::vector<std::string> lines;
  } cases[] = {
      {100, 0, 300, false, {"totalUsed", "peakUsage"},
       {"Total memory used = 100 (0x00000064) bytes 0.00MB\n", "Peak memory used = 300 (0x0000012c) bytes 0.00MB\n"}},
      {3145728, 1572864, 5000000000, false, {"totalUsed", "free", "peakUsage"},
       {"Total memory used = 3145728 (0x00300000) bytes 3.00MB\n", "Free memory = 1572864 (0x00180000) bytes 1.50MB\n",
        "Peak memory used = 5000000000 (0x12a05f200) bytes 4768.37MB\n"}},
      {0, 4096, 0, true, {"free"}, {}},
      {0, 0, 0, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    StatsLog log;
    ConsoleCapture capture;
    int result = MemoryManager_ReportUsage(c.used, c.free, c.peak, &RecordStat, &log, c.quiet);
    EXPECT_EQ(log.keys, c.keys);
    EXPECT_EQ(result, static_cast<int>(c.keys.size()) * 10);
    EXPECT_EQ(capture.Lines(), c.lines);
  }
}

TEST_F(MemoryManagerTest, ReportStatsMeasuresPoolsAndPeak) {
  StatsLog log;
  {
    ConsoleCapture capture;
    MemoryManager::ReportStats(&RecordStat, &log, true);
    EXPECT_TRUE(capture.Lines().empty());
  }
  int64_t used, free, peak;
  MemoryManager_ComputeUsage(&used, &free, &peak);
  EXPECT_EQ(free, MemoryManager::PoolFreeBytes() + RValuePool_FreeBytes());
  EXPECT_GE(peak, used);
  EXPECT_GE(peak, MemoryManager::TrackedBytes());
  // Without a callback nothing is called and the result is 0.
  ConsoleCapture capture;
  EXPECT_EQ(MemoryManager::ReportStats(nullptr, nullptr, false), 0);
  EXPECT_FALSE(capture.Lines().empty());
  ASSERT_FALSE(log.keys.empty());
  EXPECT_EQ(log.keys.back(), "peakUsage");
}

TEST_F(MemoryManagerTest, PoolFreeBytesFollowsCells) {
  SKIP_WITHOUT_POOLS();
  MemoryManager::Free(Alloc(64));  // the 64 pool has a free cell now
  int64_t before = MemoryManager::PoolFreeBytes();
  void* p = Alloc(50);
  EXPECT_EQ(MemoryManager::PoolFreeBytes(), before - 64);
  MemoryManager::Free(p);
  EXPECT_EQ(MemoryManager::PoolFreeBytes(), before);
  // The stack pool counts too.
  EXPECT_TRUE(VMStackPool.FreeCell(VMStackPool.TakeCell(false)));
  before = MemoryManager::PoolFreeBytes();
  void* stack = VMStackPool.TakeCell(false);
  EXPECT_EQ(MemoryManager::PoolFreeBytes(), before - 32768);
  EXPECT_TRUE(VMStackPool.FreeCell(stack));
}

// New blocks of several pools, made one after another, are carved from the
// same run of memory: no cell of one may lie in another's block, and every
// cell must be found to its own pool.
TEST_F(MemoryManagerTest, NewBlocksOfInterleavedPoolsStayApart) {
  SKIP_WITHOUT_POOLS();
  struct Taken {
    uintptr_t at;
    uint32_t size;
    CBucketBase* pool;
  };
  std::vector<Taken> taken;
  std::vector<CBucketBase*> pools;
  for (size_t size : {8, 512, 64}) {
    void* probe = Alloc(size);
    CBucketBase* pool = MemoryManager::FindBucket(probe);
    ASSERT_NE(pool, nullptr);
    MemoryManager::Free(probe);
    for (uint32_t n = pool->CellsFree(); n > 0; --n) taken.push_back({reinterpret_cast<uintptr_t>(Alloc(size)), 0, pool});
    ASSERT_EQ(pool->CellsFree(), 0u);
    pools.push_back(pool);
  }
  // Two new blocks of each pool, taken in turn.
  for (int round = 0; round < 2; ++round) {
    for (CBucketBase* pool : pools) {
      const uint32_t cells = pool->BlockBytes() / pool->GetCellSize() - 1;
      for (uint32_t i = 0; i < cells; ++i) {
        void* p = Alloc(pool->GetCellSize());
        ASSERT_EQ(MemoryManager::FindBucket(p), pool);
        taken.push_back({reinterpret_cast<uintptr_t>(p), pool->GetCellSize(), pool});
      }
    }
  }
  std::vector<Taken> fresh;
  for (const Taken& t : taken)
    if (t.size != 0) fresh.push_back(t);
  std::sort(fresh.begin(), fresh.end(), [](const Taken& a, const Taken& b) { return a.at < b.at; });
  for (size_t i = 1; i < fresh.size(); ++i) ASSERT_GE(fresh[i].at, fresh[i - 1].at + fresh[i - 1].size) << i;
  for (const Taken& t : taken) MemoryManager::Free(reinterpret_cast<void*>(t.at));
}

// Member cells reach the main thread's list from the shared part in batches;
// each cell handed out is counted out of the free figure once, and is never
// handed out twice.
TEST_F(MemoryManagerTest, MemberCellsAreHandedOutOnceAndCountedOneByOne) {
  SKIP_WITHOUT_POOLS();
  // A take that makes the shared part add a block gains the block's cells.
  const int64_t blockBytes =
      static_cast<int64_t>(RValuePool.BlockBytes() / RValuePool.GetCellSize() - 1) * RValuePool.GetCellSize();
  std::vector<RValue*> cells;
  for (int i = 0; i < 300; ++i) {
    const int64_t before = RValuePool_FreeBytes();
    RValue* cell = RValuePool_Alloc();
    ASSERT_NE(cell, nullptr);
    const int64_t gained = RValuePool_FreeBytes() - before + static_cast<int64_t>(sizeof(RValue));
    ASSERT_TRUE(gained == 0 || gained == blockBytes) << i << ": " << gained;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cell) % alignof(RValue), 0u);
    cell->kind = kValueNumber;  // the cell is the caller's to write
    cells.push_back(cell);
  }
  std::vector<RValue*> sorted = cells;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  const int64_t held = RValuePool_FreeBytes();
  for (RValue* cell : cells) RValuePool_Free(cell);
  EXPECT_EQ(RValuePool_FreeBytes(), held + 300 * static_cast<int64_t>(sizeof(RValue)));
}

// ---------------------------------------------------------------------------
// "MemoryManagerMutex"
// ---------------------------------------------------------------------------

TEST_F(MemoryManagerTest, MemoryManagerMutexIsReentrantAndExclusive) {
  MemoryManager::InitLock();
  MemoryManager::Lock();
  MemoryManager::Lock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    MemoryManager::Lock();
    entered = true;
    MemoryManager::Unlock();
  });
  MemoryManager::Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered.load());
  MemoryManager::Unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

struct Block {
  uint8_t* p;
  size_t size;
  uint8_t seed;
};

// A thread keeps freed cells in a cache of its own: they count as free at once,
// leave the pool's own list while the thread lives, and go back to it when the
// thread ends.
TEST_F(MemoryManagerTest, ThreadCacheCellsCountAsFreeAndReturnWhenTheThreadEnds) {
  SKIP_WITHOUT_POOLS();
  void* probe = Alloc(64);
  CBucketBase* pool = MemoryManager::FindBucket(probe);
  ASSERT_NE(pool, nullptr);
  MemoryManager::Free(probe);
  auto onPoolList = [pool] {
    int64_t before = g_BucketCellsChecked.load();
    pool->CheckFreeList();
    return g_BucketCellsChecked.load() - before;
  };
  const uint32_t inUse = pool->CellsInUse();
  const int64_t free0 = pool->CellsFree();
  const int64_t listed0 = onPoolList();
  // Cells on the pool's list when nothing but this thread's own cache holds any
  // (a block added meanwhile adds its cells to both figures).
  auto expectedListed = [&] { return listed0 + (static_cast<int64_t>(pool->CellsFree()) - free0); };

  std::mutex m;
  std::condition_variable cv;
  int stage = 0;
  std::thread worker([&] {
    std::vector<void*> held;
    for (int i = 0; i < 40; ++i) held.push_back(Alloc(64));
    for (void* p : held) MemoryManager::Free(p);
    std::unique_lock<std::mutex> lock(m);
    stage = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return stage == 2; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return stage == 1; });
    EXPECT_EQ(pool->CellsInUse(), inUse);
    EXPECT_LT(onPoolList(), expectedListed());
    stage = 2;
    cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(pool->CellsInUse(), inUse);
  EXPECT_EQ(onPoolList(), expectedListed());
}

TEST_F(MemoryManagerTest, EightThreadsAllocateAndFreeConcurrently) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 4000;
#else
  constexpr int kRounds = 20000;
#endif
  constexpr int kThreads = 8;
  constexpr size_t kLiveMax = 48;
  std::vector<CBucketBase*> pools = kPlainHeap ? std::vector<CBucketBase*>{} : RegisteredPools();
  // Figures are read into storage made beforehand, so that reading them
  // allocates nothing.
  struct Figures {
    int64_t cells[8];   // free + in use, per pool
    int64_t inUse[8];
    int64_t tracked;
  };
  auto snapshot = [&pools] {
    Figures f{};
    for (size_t i = 0; i < pools.size(); ++i) {
      f.inUse[i] = pools[i]->CellsInUse();
      f.cells[i] = f.inUse[i] + pools[i]->CellsFree();
    }
    f.tracked = MemoryManager::TrackedBytes();
    return f;
  };
  const Figures before = snapshot();
  std::atomic<int> damaged{0};
  {
    std::mutex boxLock;
    std::vector<Block> box;  // blocks handed to whichever thread frees them
    auto release = [&](const Block& b) {
      if (PatternEnd(b.p, b.size, b.seed) != b.size) ++damaged;
      MemoryManager::Free(b.p);
    };
    auto work = [&](int id) {
      std::mt19937 rng(1234 + id);
      std::vector<Block> live;
      for (int round = 0; round < kRounds; ++round) {
        uint32_t r = rng();
        int op = r % 10;
        if (op < 6 || live.empty()) {
          uint32_t pick = (r >> 8) % 100;
          size_t size;
          uint8_t* p;
          if (pick < 70) {
            size = 1 + (r >> 16) % 512;
            p = static_cast<uint8_t*>(Alloc(size));
          } else if (pick < 78) {
            size = 16384;
            p = static_cast<uint8_t*>(Alloc(size));
          } else if (pick < 92) {
            size = 513 + (r >> 16) % 20000;
            p = static_cast<uint8_t*>(Alloc(size, true));
          } else {
            size = 1 + (r >> 16) % 3000;
            p = static_cast<uint8_t*>(MemoryManager::AllocAligned(size, size_t{16} << (r >> 28) % 8, __FILE__, __LINE__));
          }
          if (!p) {
            ++damaged;
            continue;
          }
          Block b{p, size, static_cast<uint8_t>(r >> 24)};
          Fill(b.p, b.size, b.seed);
          live.push_back(b);
          if (live.size() > kLiveMax) {
            release(live.front());
            live.erase(live.begin());
          }
        } else if (op == 6) {
          Block& b = live[(r >> 8) % live.size()];
          size_t size = 1 + (r >> 12) % 5000;
          auto* n = static_cast<uint8_t*>(ReAlloc(b.p, size));
          if (!n || PatternEnd(n, std::min(size, b.size), b.seed) != std::min(size, b.size)) ++damaged;
          b = Block{n, size, static_cast<uint8_t>(b.seed + 1)};
          Fill(b.p, b.size, b.seed);
        } else if (op == 7) {
          std::lock_guard<std::mutex> guard(boxLock);
          box.push_back(live.back());
          live.pop_back();
        } else if (op == 8) {
          Block b{};
          {
            std::lock_guard<std::mutex> guard(boxLock);
            if (box.empty()) continue;
            b = box.back();
            box.pop_back();
          }
          release(b);
        } else {
          size_t at = (r >> 8) % live.size();
          release(live[at]);
          live.erase(live.begin() + static_cast<ptrdiff_t>(at));
        }
      }
      for (const Block& b : live) release(b);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& t : threads) t.join();
    for (const Block& b : box) release(b);
  }
  const Figures after = snapshot();
  EXPECT_EQ(damaged.load(), 0);
  // Every cell went back, and the tracked heap grew by exactly the pool blocks
  // that were added.
  int64_t poolBlockBytes = 0;
  for (size_t i = 0; i < pools.size(); ++i) {
    SCOPED_TRACE(pools[i]->GetCellSize());
    EXPECT_EQ(after.inUse[i], before.inUse[i]);
    uint32_t cellsPerBlock = pools[i]->BlockBytes() / pools[i]->GetCellSize() - 1;
    int64_t added = after.cells[i] - before.cells[i];
    EXPECT_EQ(added % cellsPerBlock, 0);
    uint64_t blockBytes = kBucketBlockHeaderBytes + pools[i]->BlockBytes() + pools[i]->GetCellSize();
    blockBytes = (blockBytes + kBucketBlockGranule - 1) / kBucketBlockGranule * kBucketBlockGranule;
    poolBlockBytes += added / cellsPerBlock * static_cast<int64_t>(blockBytes);
    pools[i]->CheckFreeList();
  }
  EXPECT_EQ(after.tracked - before.tracked, poolBlockBytes);
}

}  // namespace
