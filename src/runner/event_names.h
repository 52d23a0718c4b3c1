// Display names of events and keys for error reports ("Step Event0",
// "Keyboard Event for <Enter> Key", "Async Event: HTTP"), and the asset name
// lookups that reports use to name the object, room or time line where an error
// happened. The reporter (runner/error_report.h) calls them; the object, room and
// time-line tables install their lookups when they are built.
//
// The returned texts are constants or this thread's static buffers, which the
// next call on the same thread overwrites.
#pragma once

#include <cstdint>

// The text that names an index without an asset.
constexpr const char kUndefinedAssetName[] = "<undefined>";

// Sizes of the per-thread buffers behind composed names (terminator included).
constexpr int kEventNameBytes = 512;
constexpr int kKeyNameBytes = 64;

// Event type and subtype (event types 0 to 14) to its display name; unknown types
// give "<Unknown Event>", unknown subtypes "<unknown>" in their place.
const char* Event_GetName(int32_t type, int32_t subtype);
// A virtual-key code to its display name ("<Enter>", "A-key", "Keypad-1", "F1");
// "<unknown>" for codes without one.
const char* Event_GetKeyName(int32_t key);

// ---------------------------------------------------------------------------
// Asset names
// ---------------------------------------------------------------------------

enum class ReportAsset : int32_t { Object, Room, TimeLine };

// An asset table's name lookup: the name of the asset at the index, or null when
// there is none.
using AssetNameLookup = const char* (*)(int32_t index);
// Installs (or, with null, removes) the lookup of one asset kind.
void Report_SetAssetNameLookup(ReportAsset asset, AssetNameLookup lookup);
// The asset's name, or kUndefinedAssetName when the index has no asset or no
// lookup is installed.
const char* Report_AssetName(ReportAsset asset, int32_t index);
