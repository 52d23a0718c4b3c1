// The debug side file's per-unit information for code units: each bytecode
// unit's source text (SCPT) and line table (DBGI), handed to the code units
// through Code_SetDebugInfo.
//
// The side file is outside input: every offset, count and text is checked
// against the image; a unit whose table or text does not lie whole inside it,
// is misaligned, has an odd word count or offsets out of order, or whose text
// lacks its NUL gets none.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the image (which must stay alive and unchanged while code units may
// be made) and installs it as the code units' debug information; false, with
// nothing installed, when it is not a side file. Replaces an earlier one.
bool DebugSide_Install(const uint8_t* image, size_t size);
// Removes the debug information (code units made later get none).
void DebugSide_Uninstall();

// The checked records; null when the unit has none.
const char* DebugSide_SourceText(int32_t codeIndex);
const uint32_t* DebugSide_LineTable(int32_t codeIndex);  // word count, then the words
