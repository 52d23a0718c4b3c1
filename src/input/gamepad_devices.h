// The two gamepad backends over the gamepad layer (platform/gamepad).
//
// Fixed backend (XInput_*): slots 0..3. Devices that SDL types as the
// fixed-layout pad families are opened as controllers and read into the fixed
// layout (16 buttons with analogue triggers as buttons 10 and 11, 4 axes with
// up positive). A device keeps its slot until it is removed; a fifth one waits.
// Its pads connect only through the probe (start-up and device changes); the
// poll notices a pad that stops answering and sends the vibration every poll.
//
// Raw backend (DInput_*): slots 4..11. Every other device borrows one of eight
// raw pads from a free stack and is read raw (axes v / 32767, buttons, hats),
// or through its mapping into the standard layout. A mapping GUID built from
// the vendor and product ids finds its mapping; without one the device's own
// SDL mapping serves. A ninth device waits without a pad until one is freed.
//
// Main thread only.
#pragma once

#include <cstdint>

class CGamepad;

// Vibration is renewed every poll; the motors stop this long after the last.
constexpr uint32_t kGamepadRumbleMillis = 500;
// The raw device state holds at most these (the extended joystick record:
// 128 buttons, 8 axes, 4 points of view).
constexpr int32_t kRawStateButtons = 128;
constexpr int32_t kRawStateAxes = 8;
constexpr int32_t kRawStateHats = 4;

// ---- fixed backend ----
// Starts the gamepad layer (a failure is remembered with SDL's reason), then
// the raw backend, which creates the slots.
void XInput_Init();
bool XInput_IsLoaded();
// Once per run while the layer is down: logs that gamepad support is off.
void XInput_WarnMissing();
// Connects newly attached fixed-layout devices to free slots 0..3 and drops
// the ones that are gone. Needs the layer and the feature bit.
void XInput_ProbeConnections();
void XInput_Poll();
// Closes the controllers (before the slots go).
void XInput_Shutdown();

// ---- raw backend ----
// The eight raw pads, made at window creation (again: made anew), all free.
void DInput_CreatePads();
// Lists and opens the raw devices; ends by creating the slots. The number of
// devices set up, or -1 when the backend is off or the layer is down.
int32_t DInput_Init();
// The listed devices take pads from the free stack; slots first..first+n-1
// receive raw pads 0..n-1.
void DInput_AssignPads(int32_t firstSlot, int32_t n);
void DInput_Poll();
// Keeps the devices still attached with their pads, sets up new ones and frees
// the pads of the ones gone; a waiting device takes a freed pad.
void DInput_Rescan();
// Closes every device; the pads stay.
void DInput_Shutdown();
void DInput_DestroyPads();
// Raw pad k (0..7), or null before DInput_CreatePads.
CGamepad* DInput_Pad(int32_t k);
