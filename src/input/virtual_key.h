// Virtual keys: screen rectangles in GUI coordinates that act as keyboard keys
// (or as a mouse button of device 0) while a pointer touches them. Scripts make
// them with virtual_key_add and friends (input/device_builtins.h, through
// DeviceInputHooks); IO_StartFrame runs VirtualKey_Update after the gamepads
// on frames fed by live input; the frame's end draws the shown ones; every
// room end deletes them all; game saves carry the table.
//
// This module owns the table of kVirtualKeyCount entries and the hit flags of
// the previous frame. Main thread only.
#pragma once

#include <cstdint>

class IBuffer;

// Entries in the table; handles seen by scripts are index + 1.
constexpr int32_t kVirtualKeyCount = 128;
// Version word of the table's block in a game save.
constexpr int32_t kVirtualKeySaveVersion = 854;

constexpr int16_t kVirtualKeyInUse = 0x1;
constexpr int16_t kVirtualKeyShown = 0x2;

struct VirtualKey {
  int16_t flags = 0;  // kVirtualKeyInUse, kVirtualKeyShown
  int16_t index = 0;  // the entry's own position in the table
  int32_t x1 = 0, y1 = 0;  // top-left, GUI coordinates (inside)
  int32_t x2 = 0, y2 = 0;  // x1 + width, y1 + height (outside)
  int32_t width = 0, height = 0;
  int64_t reserved = 0;  // kept for the save layout; cleared on add
  int32_t key = 0;     // key 1..255 to drive, or 0 to drive `button`
  int32_t button = 0;  // mouse button 1..5 of device 0 when key is 0
};

// Start-up (the end of IO_Init): a zeroed table, every entry usable.
void VirtualKey_Init();
// Game end: the table is freed; everything below does nothing until the next init.
void VirtualKey_Shutdown();

// The first entry with flags 0 in index order, taken for the rectangle and key
// (in use, not shown); its index, or -1 when the table is full or absent.
int32_t VirtualKey_Add(int32_t x, int32_t y, int32_t width, int32_t height, int32_t key);
// Entries that handles may name: kVirtualKeyCount unless a game load lowered it.
int32_t VirtualKey_Usable();
void VirtualKey_Delete(int32_t index);
void VirtualKey_Show(int32_t index, bool shown);
// Every usable entry free again (room end).
void VirtualKey_ResetAll();
// The entry at an index, or null outside the table.
const VirtualKey* VirtualKey_Get(int32_t index);

// One frame's hit test over the frame copy of the pointer slots; drives the
// keys and buttons of the frame copy (input/io_state.h).
void VirtualKey_Update();

// The window-pixel rectangle of a shown key: the GUI rectangle scaled from the
// GUI size into the window less its margins on both sides. False when the GUI
// size is not positive.
struct VirtualKeyRect {
  float left, top, right, bottom;
};
bool VirtualKey_WindowRect(const VirtualKey& key, float guiWidth, float guiHeight, float windowWidth,
                           float windowHeight, float marginLeft, float marginTop, VirtualKeyRect* out);
// The shown keys as white rectangles over the finished frame.
void VirtualKey_DrawAll();

// The table's block of a game save, and its load: false (nothing changed) for
// a wrong version, a count outside 0..kVirtualKeyCount or a block cut short.
void IO_SaveVirtualKeys(IBuffer* buffer);
bool IO_LoadVirtualKeys(IBuffer* buffer);
