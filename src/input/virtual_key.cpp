// Virtual keys: the table, the per-frame hit test, the drawing of shown keys
// and the table's block of a game save.
#include "input/virtual_key.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "core/arg_getters.h"
#include "core/runner_state.h"
#include "corelib/buffer.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/vertex_batch.h"
#include "input/io_state.h"
#include "platform/window/window.h"
#include "rooms/gui_settings.h"

namespace {

// Free entries stay in place with flags at 0, so an entry's position in keys serves as its handle
// for its whole life. A load can lower usable below kVirtualKeyCount, after which handles from
// usable upward are refused by add, delete and show.
struct VirtualKeyTable {
  VirtualKey keys[kVirtualKeyCount];
  int32_t usable = kVirtualKeyCount;
  bool hitBefore[kVirtualKeyCount] = {};  // touched in the previous frame
};
std::unique_ptr<VirtualKeyTable> g_table;

bool Usable(int32_t index) { return g_table && index >= 0 && index < g_table->usable; }

// Coordinates are added in 64 bits and kept inside int32: a key placed near
// the integer limits must not wrap round to the other side of the screen.
int32_t Corner(int32_t origin, int32_t size) {
  // For example, origin 2147483600 with size 100 gives 2147483700, which is clamped to 2147483647.
  const int64_t v = int64_t(origin) + int64_t(size);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

// A GUI coordinate of a window point, truncated; out of int32 range counts as
// outside every key.
bool GuiPoint(int32_t x, int32_t y, int64_t* gx, int64_t* gy) {
  const WindowMouseState& m = Window_MouseState();
  // The ui values form an affine transform from window to GUI space: with uiA 0.5, uiC 0 and uiTx
  // -10, window x 100 becomes GUI x 40.
  const float fx = float(x) * m.uiA + float(y) * m.uiC + m.uiTx;
  const float fy = float(x) * m.uiB + float(y) * m.uiD + m.uiTy;
  // The limit is the largest float below 2^31. Writing the test as a negated "less than" also
  // rejects NaN, which would otherwise reach the integer casts.
  if (!(std::fabs(fx) < 2147483520.0f) || !(std::fabs(fy) < 2147483520.0f)) return false;
  *gx = int64_t(fx);
  *gy = int64_t(fy);
  return true;
}

// ---- save block values ----
void Put(IBuffer* b, int type, int64_t v) {
  // Values travel as doubles, which hold every 32-bit integer exactly but not every 64-bit one.
  // Wider fields must therefore be split before they come here.
  RValue value;
  RValue_FromReal(&value, double(v));  // a fresh cell: nothing to release
  b->Write(type, &value);
}
bool Get(IBuffer* b, int type, int64_t* v) {
  RValue value;
  // A nonzero result from Read means failure, and *v then keeps its old value.
  if (b->Read(type, &value) != 0) return false;
  *v = Arg_GetInt64(&value, 0);
  return true;
}

}  // namespace

void VirtualKey_Init() {
  g_table = std::make_unique<VirtualKeyTable>();
  // The index field mirrors the position; adding a key does not set it again, so it has to be
  // right from here on.
  for (int32_t i = 0; i < kVirtualKeyCount; ++i) g_table->keys[i].index = int16_t(i);
}

void VirtualKey_Shutdown() { g_table.reset(); }

int32_t VirtualKey_Add(int32_t x, int32_t y, int32_t width, int32_t height, int32_t key) {
  if (!g_table) return -1;
  // The lowest free entry wins, so the handle of a deleted key can be given out again for a new
  // one.
  for (int32_t i = 0; i < g_table->usable; ++i) {
    VirtualKey& k = g_table->keys[i];
    if (k.flags != 0) continue;
    k.x1 = x;
    k.y1 = y;
    k.width = width;
    k.height = height;
    k.x2 = Corner(x, width);
    k.y2 = Corner(y, height);
    k.key = key;
    k.reserved = 0;
    k.button = 0;
    // A new key reacts to touches at once but is not drawn until VirtualKey_Show sets the shown
    // bit.
    k.flags = kVirtualKeyInUse;
    // Forgetting the previous user's touch makes a finger already resting on the area count as a
    // fresh press at the next update.
    g_table->hitBefore[i] = false;
    return i;
  }
  return -1;
}

int32_t VirtualKey_Usable() { return g_table ? g_table->usable : 0; }

void VirtualKey_Delete(int32_t index) {
  if (Usable(index)) g_table->keys[index].flags = 0;
}

void VirtualKey_Show(int32_t index, bool shown) {
  if (!Usable(index)) return;
  int16_t& f = g_table->keys[index].flags;
  // Only the shown bit changes. The hit test does not look at it, so a hidden key still works.
  f = shown ? int16_t(f | kVirtualKeyShown) : int16_t(f & ~kVirtualKeyShown);
}

void VirtualKey_ResetAll() {
  if (!g_table) return;
  for (int32_t i = 0; i < g_table->usable; ++i) g_table->keys[i].flags = 0;
}

const VirtualKey* VirtualKey_Get(int32_t index) {
  // The range here is the whole array, not usable, and free entries are returned too: callers have
  // to look at flags. The pointer lasts until the table is rebuilt or shut down.
  return g_table && index >= 0 && index < kVirtualKeyCount ? &g_table->keys[index] : nullptr;
}

void VirtualKey_Update() {
  if (!g_table) return;
  bool hit[kVirtualKeyCount] = {};
  // The frame copy of the slots: each touch is tested once, then its state is
  // spent so a second update in the same frame sees nothing new.
  IoPointerSlot* slots = const_cast<IoPointerSlot*>(IO_PointerSlotsFrame());
  for (int32_t s = 0; s < kIoPointerSlotCount; ++s) {
    if ((slots[s].state & int32_t(0x80000000u)) == 0) continue;
    int64_t gx = 0, gy = 0;
    if (GuiPoint(slots[s].x, slots[s].y, &gx, &gy)) {
      for (int32_t i = 0; i < kVirtualKeyCount; ++i) {
        const VirtualKey& k = g_table->keys[i];
        // The right and bottom edges are exclusive: x1 10 with width 20 covers 10 to 29, so
        // neighbouring keys never share a point and a key of zero size is never hit. The loop goes
        // on after a hit, so overlapping keys all react.
        if ((k.flags & kVirtualKeyInUse) != 0 && k.x1 <= gx && gx < k.x2 && k.y1 <= gy && gy < k.y2) hit[i] = true;
      }
    }
    slots[s].state = 0;
  }

  IoFrameState& frame = IO_Frame();
  for (int32_t i = 0; i < kVirtualKeyCount; ++i) {
    const VirtualKey& k = g_table->keys[i];
    if ((k.flags & kVirtualKeyInUse) == 0) continue;
    // Presses and releases come from this edge. A key touched in frames 2 and 3 is pressed in 2,
    // down in 2 and 3, and released in 4.
    const bool changed = hit[i] != g_table->hitBefore[i];
    if (k.key >= 1 && k.key < kIoKeyCount) {
      if (hit[i]) {
        frame.keyDown[k.key] = 1;
        if (changed) frame.keyPressed[k.key] = 1;
      } else if (changed) {
        // The down state is cleared only on the frame the touch ends. An untouched key writes
        // nothing, which leaves state set by other input sources alone.
        frame.keyDown[k.key] = 0;
        frame.keyReleased[k.key] = 1;
      }
    } else if (k.key == 0 && k.button >= 1 && k.button <= kIoButtonCount) {
      // Buttons count from 1 and the arrays from 0. The chain below sets one array per frame:
      // pressed on the first touched frame, down on later ones, released when the touch ends.
      const int b = k.button - 1;
      if (hit[i] && changed) frame.mousePressed[0][b] = 1;
      else if (hit[i]) frame.mouseDown[0][b] = 1;
      else if (changed) frame.mouseReleased[0][b] = 1;
    }
  }
  // This must follow the loop above, which still compares against the previous frame.
  std::memcpy(g_table->hitBefore, hit, sizeof(hit));
}

bool VirtualKey_WindowRect(const VirtualKey& key, float guiWidth, float guiHeight, float windowWidth,
                           float windowHeight, float marginLeft, float marginTop, VirtualKeyRect* out) {
  if (!(guiWidth > 0.0f) || !(guiHeight > 0.0f)) return false;
  // The margin is taken off both sides, so the picture is assumed to be centred. Window width 800,
  // margin 100 and GUI width 300 give a scale of 2, and x1 50 lands at 200.
  const float sx = (windowWidth - 2.0f * marginLeft) / guiWidth;
  const float sy = (windowHeight - 2.0f * marginTop) / guiHeight;
  out->left = float(key.x1) * sx + marginLeft;
  out->top = float(key.y1) * sy + marginTop;
  out->right = float(key.x2) * sx + marginLeft;
  out->bottom = float(key.y2) * sy + marginTop;
  return true;
}

void VirtualKey_DrawAll() {
  if (!g_table || GR_D3D_Device == nullptr) return;
  int32_t shown = 0;
  // The count is needed up front to reserve vertices, and with nothing shown the batch and
  // matrices are left untouched.
  for (const VirtualKey& k : g_table->keys) shown += (k.flags & kVirtualKeyShown) != 0;
  if (shown == 0) return;

  const float windowW = float(g_WindowWidth), windowH = float(g_WindowHeight);
  const GuiDisplaySettings& gui = GUI_Settings();
  // A GUI size of -1 means none was set, and the window size stands in for it.
  const float guiW = gui.guiWidth != -1 ? float(gui.guiWidth) : windowW;
  const float guiH = gui.guiHeight != -1 ? float(gui.guiHeight) : windowH;
  float left = 0, top = 0, right = 0, bottom = 0;
  Room_AppSurfaceRect(&left, &top, &right, &bottom);

  // A projection in window pixels for the overlay; the frame's matrices come
  // back afterwards.
  VertexBuilder_Flush();
  Matrix4 saved[5];
  for (int i = 0; i < 5; ++i) GR_GetMatrix(i, &saved[i]);
  Matrix4 view, proj, world;
  Matrix_Identity(&world);
  Matrix_BuildScreenView(&view, &proj, 0.0f, 0.0f, windowW, windowH, 0.0f, GR_D3D_YFlipSign());
  // The flush above has to come first, or vertices already batched would be drawn with these
  // matrices.
  GR_SetMatrices(&world, &view, &proj);

  auto* v = reinterpret_cast<Vertex24*>(
      VertexBuilder_Alloc(PR_TRIANGLELIST, GR_D3D_WhiteTexture, kBuiltinStride24, shown * 6));
  int32_t written = 0;
  for (const VirtualKey& k : g_table->keys) {
    // A failed reservation skips every key but still runs on to the matrix restore below.
    if ((k.flags & kVirtualKeyShown) == 0 || v == nullptr) continue;
    VirtualKeyRect r;
    if (!VirtualKey_WindowRect(k, guiW, guiH, windowW, windowH, left, top, &r)) continue;
    // Quads are placed by the number written, not by table position, so the used vertices stay
    // contiguous.
    Vertex24* q = v + written * 6;
    q[0] = {0, 0, 0xFFFFFFFFu, r.left, r.top, 0};
    q[1] = {0, 0, 0xFFFFFFFFu, r.right, r.top, 0};
    q[2] = {0, 0, 0xFFFFFFFFu, r.right, r.bottom, 0};
    q[3] = {0, 0, 0xFFFFFFFFu, r.right, r.bottom, 0};
    q[4] = {0, 0, 0xFFFFFFFFu, r.left, r.bottom, 0};
    q[5] = {0, 0, 0xFFFFFFFFu, r.left, r.top, 0};
    ++written;
  }
  // Unused vertices go back before the flush so they are not drawn: 3 shown keys with none written
  // return 18.
  if (v != nullptr && written < shown) VertexBuilder_Unreserve((shown - written) * 6);
  // The quads must go out while the window projection is still set.
  VertexBuilder_Flush();
  GR_SetMatrices(&saved[MATRIX_WORLD], &saved[MATRIX_VIEW], &saved[MATRIX_PROJECTION]);
}

// ---------------------------------------------------------------------------
// Game save block
// ---------------------------------------------------------------------------

void IO_SaveVirtualKeys(IBuffer* buffer) {
  // Without a table the count is 0, so the loop never touches g_table and the block is just
  // version and count.
  const int32_t count = VirtualKey_Usable();
  Put(buffer, buffer_s32, kVirtualKeySaveVersion);
  Put(buffer, buffer_s32, count);
  for (int32_t i = 0; i < count; ++i) {
    const VirtualKey& k = g_table->keys[i];
    Put(buffer, buffer_s16, k.flags);
    Put(buffer, buffer_s16, k.index);
    for (int32_t v : {k.x1, k.y1, k.x2, k.y2, k.width, k.height}) Put(buffer, buffer_s32, v);
    // The 64-bit field is written low half first, then high; IO_LoadVirtualKeys relies on this
    // order.
    Put(buffer, buffer_s32, int32_t(uint32_t(uint64_t(k.reserved) & 0xFFFFFFFFu)));
    Put(buffer, buffer_s32, int32_t(uint32_t(uint64_t(k.reserved) >> 32)));
    Put(buffer, buffer_s32, k.key);
    Put(buffer, buffer_s32, k.button);
  }
}

bool IO_LoadVirtualKeys(IBuffer* buffer) {
  if (!g_table) return false;
  int64_t version = 0, count = 0;
  if (!Get(buffer, buffer_s32, &version) || version != kVirtualKeySaveVersion) return false;
  // The upper bound also protects the fixed array that the entries are read into.
  if (!Get(buffer, buffer_s32, &count) || count < 0 || count > kVirtualKeyCount) return false;
  // Everything is read before anything changes, so a block cut short leaves
  // the table as it was.
  VirtualKey loaded[kVirtualKeyCount];
  for (int64_t i = 0; i < count; ++i) {
    // One entry is 12 values in the order they were saved: two of 16 bits, then ten of 32.
    int64_t w[12];
    if (!Get(buffer, buffer_s16, &w[0]) || !Get(buffer, buffer_s16, &w[1])) return false;
    for (int j = 2; j < 12; ++j) {
      if (!Get(buffer, buffer_s32, &w[j])) return false;
    }
    VirtualKey& k = loaded[i];
    k.flags = int16_t(w[0]);
    // The stored index is informative only: an entry is its position.
    k.index = int16_t(i);
    // The corners are taken as stored, not worked out again from position and size.
    k.x1 = int32_t(w[2]);
    k.y1 = int32_t(w[3]);
    k.x2 = int32_t(w[4]);
    k.y2 = int32_t(w[5]);
    k.width = int32_t(w[6]);
    k.height = int32_t(w[7]);
    // The cast to uint32_t keeps a negative low half from spreading its sign into the high half:
    // stored halves 5 and 1 give 4294967301.
    k.reserved = int64_t((uint64_t(uint32_t(w[9])) << 32) | uint32_t(w[8]));
    k.key = int32_t(w[10]);
    k.button = int32_t(w[11]);
  }
  // Entries past the stored count are out of reach of handles: none stays live.
  g_table->usable = int32_t(count);
  // The loop covers the whole array because the update and the drawing walk all of it, whatever
  // usable says.
  for (int32_t i = 0; i < kVirtualKeyCount; ++i) {
    if (i < count) {
      g_table->keys[i] = loaded[i];
    } else {
      g_table->keys[i] = VirtualKey{};
      g_table->keys[i].index = int16_t(i);
    }
  }
  // A touch held across the load therefore counts as a new press at the next update.
  std::memset(g_table->hitBefore, 0, sizeof(g_table->hitBefore));
  return true;
}
