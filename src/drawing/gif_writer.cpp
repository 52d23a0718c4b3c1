// The GIF writer: a table of open GIFs, each a giflib writer whose frames wait
// in memory until saving writes the whole file into the GIF's buffer.
#include "drawing/gif_writer.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/ref_kind.h"
#include "core/rvalue.h"
#include "corelib/buffer_table.h"
#include "corelib/misc_builtins.h"
#include "gfx/readback.h"
#include "gfx/surface.h"
#include "gfx/texture_table.h"

namespace {

// Records surfaces as indexed frames and turns them into an animated GIF in a binary buffer.
// F_GifOpen reserves a slot, a buffer and a giflib writer; F_GifAddSurface copies a surface's
// pixels and reduces them to 256 colours, through the fixed palette or a GifQuantiser trained on
// that frame. Nothing is encoded until Finish, shared by both save routines, which sends the
// frames through WriteToBuffer and empties the slot. A handle is therefore good for one save, and
// g_gifs is the state that all the routines share.
constexpr int kEntries = 256;
constexpr int kReserved = 3;           // black, white, the background
// A 22 by 22 GIF has 484 pixels and is refused for quantising, while 23 by 22 has 506 and passes.
constexpr int kMinimumPixels = 503;    // the largest of the sampling steps
constexpr int kFormatRGBA8 = 6;
constexpr int kGifBufferBytes = 16384;
constexpr int kDefaultSampling = 10;

// A frame waiting to be written: index bytes, its colour table, its delay.
struct Frame {
  // One index per pixel, row after row, width * height of the owning GIF.
  std::vector<GifByteType> raster;
  std::array<GifColorType, 256> table;
  int delay = 0;
};

// A GIF open for frames. The frames stay ours until saving writes them, so
// nothing of the file exists in the buffer before then.
struct OpenGif {
  GifFileType* file = nullptr;
  // Index in the buffer table, the same one the giflib writer carries as its user data.
  int32_t buffer = -1;
  int width = 0, height = 0;
  // An index into the 3-3-2 palette, not a colour.
  int background = 0;
  std::vector<Frame> frames;
};

// Owns its entries. A null entry is a free slot that F_GifOpen may hand out again.
std::vector<OpenGif*> g_gifs;  // a GIF's handle is its index

// Undoes Gif_Palette332Index by taking the middle of each bucket. Index 255 gives red and green
// floor(7.5 * 255 / 8) = 239 and blue floor(3.5 * 255 / 4) = 223, so pure white comes back
// slightly darker.
GifColorType Palette332Colour(int index) {
  const int r = index >> 5, g = (index >> 2) & 7, b = index & 3;
  GifColorType c;
  c.Red = GifByteType(std::floor((r + 0.5) * 255 / 8));
  c.Green = GifByteType(std::floor((g + 0.5) * 255 / 8));
  c.Blue = GifByteType(std::floor((b + 0.5) * 255 / 4));
  return c;
}

std::array<GifColorType, kEntries> Palette332() {
  std::array<GifColorType, kEntries> colours;
  for (int i = 0; i < kEntries; i++) colours[size_t(i)] = Palette332Colour(i);
  return colours;
}

// Writes one frame: the looping block, the delay block, the image with its
// local colour table. False when giflib refused a step.
bool WriteFrame(GifFileType* file, const OpenGif& gif, Frame& frame) {
  static const char kLoopName[] = "NETSCAPE2.0";
  // Sub-block id 1, then a 16-bit loop count of 0, which means no end.
  static const GifByteType kLoopForever[3] = {1, 0, 0};
  GraphicsControlBlock control{};
  control.DisposalMode = DISPOSAL_UNSPECIFIED;
  control.UserInputFlag = false;
  // The file stores the delay in 16 bits, so values outside that range are pinned rather than
  // wrapped.
  control.DelayTime = std::clamp(frame.delay, 0, 65535);
  control.TransparentColor = NO_TRANSPARENT_COLOR;
  GifByteType controlBytes[4];
  EGifGCBToExtension(&control, controlBytes);
  // The extensions must come before the image descriptor, because the delay applies to the image
  // that follows it.
  if (EGifPutExtensionLeader(file, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
      EGifPutExtensionBlock(file, 11, kLoopName) == GIF_ERROR ||
      EGifPutExtensionBlock(file, 3, kLoopForever) == GIF_ERROR || EGifPutExtensionTrailer(file) == GIF_ERROR ||
      EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, controlBytes) == GIF_ERROR)
    return false;
  ColorMapObject* map = GifMakeMapObject(kEntries, frame.table.data());
  if (map == nullptr) return false;
  const bool described = EGifPutImageDesc(file, 0, 0, gif.width, gif.height, false, map) != GIF_ERROR;
  GifFreeMapObject(map);  // the writer keeps its own copy
  if (!described) return false;
  for (int row = 0; row < gif.height; row++)
    if (EGifPutLine(file, frame.raster.data() + size_t(row) * size_t(gif.width), gif.width) == GIF_ERROR) return false;
  return true;
}

// giflib hands every block it writes to this; it lands in the GIF's buffer.
int WriteToBuffer(GifFileType* file, const GifByteType* data, int length) {
  // The buffer index travels inside the pointer value itself; there is no object behind it to
  // free.
  const auto index = static_cast<int32_t>(reinterpret_cast<intptr_t>(file->UserData));
  IBuffer* b = Buffer_Get(index);
  // Returning 0 instead of the length makes giflib report a write error, which stops Finish from
  // writing further frames.
  if (b == nullptr || b->WriteBytes(buffer_u8, data, length) != 0) return 0;
  return length;
}

OpenGif* GifArg(RValue* args, int32_t index, int32_t* handle) {
  *handle = Arg_GetInt32(args, index);
  // Gives null both for a handle out of range and for a slot already saved, so callers need one
  // test.
  if (*handle < 0 || *handle >= int32_t(g_gifs.size())) return nullptr;
  return g_gifs[size_t(*handle)];
}

// Writes the whole file into the GIF's buffer and frees the writer; the slot
// empties. The buffer stays, holding what was written even after an error.
int32_t Finish(int32_t handle) {
  // The caller must have checked the handle with GifArg; the entry is used here without a null
  // test.
  OpenGif* gif = g_gifs[size_t(handle)];
  g_gifs[size_t(handle)] = nullptr;
  GifFileType* file = gif->file;
  // Has to precede the screen descriptor, since the version is part of the header written with it.
  EGifSetGifVersion(file, true);
  // The global table is the 3-3-2 palette because the background is an index into it. The frames
  // bring their own tables.
  const std::array<GifColorType, kEntries> global = Palette332();
  ColorMapObject* map = GifMakeMapObject(kEntries, global.data());
  bool ok = map != nullptr && EGifPutScreenDesc(file, gif->width, gif->height, 8, gif->background, map) != GIF_ERROR;
  if (map != nullptr) GifFreeMapObject(map);  // the writer keeps its own copy
  for (Frame& frame : gif->frames) {
    if (!ok) break;
    ok = WriteFrame(file, *gif, frame);
  }
  // Runs after a failed frame too, otherwise the writer would leak.
  EGifCloseFile(file, nullptr);  // the trailer, and the writer freed
  // Copied out before the GIF is deleted.
  const int32_t buffer = gif->buffer;
  delete gif;
  return buffer;
}

void SetReal(RValue& result, double v) { RValue_SetReal(&result, v); }

// ----------------------------------------------------------------- built-ins

void F_GifOpen(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  // Set first, so each early return below reports failure.
  SetReal(result, -1);
  if (argc < 2) {
    Error_Raise("gif_open: must specify dimensions for gif");
    return;
  }
  const int32_t width = Arg_GetInt32(args, 0);
  const int32_t height = Arg_GetInt32(args, 1);
  const int background = argc > 2 ? Gif_Palette332Index(uint32_t(Arg_GetInt64(args, 2))) : 0;
  // The screen descriptor holds 16-bit sizes.
  if (width < 1 || width > 65535 || height < 1 || height > 65535) return;
  size_t slot = 0;
  while (slot < g_gifs.size() && g_gifs[slot] != nullptr) slot++;
  // The table grows 1, 2, 4, 8. When two slots are both taken, `slot` is 2, the size becomes 4,
  // and entries 2 and 3 start out null.
  if (slot == g_gifs.size()) g_gifs.resize(g_gifs.empty() ? 1 : g_gifs.size() * 2, nullptr);
  const int32_t buffer = Buffer_Create(kGifBufferBytes, buffer_grow, 1);
  int error = 0;
  GifFileType* file = EGifOpen(reinterpret_cast<void*>(intptr_t(buffer)), WriteToBuffer, &error);
  if (file == nullptr) {
    // No GIF owns the buffer yet, so it must be freed here.
    Buffer_Free(buffer);
    return;
  }
  g_gifs[slot] = new OpenGif{file, buffer, width, height, background, {}};
  SetReal(result, double(slot));
}

void F_GifAddSurface(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  SetReal(result, -1);
  int32_t handle = -1;
  OpenGif* gif = GifArg(args, 0, &handle);
  const int32_t surface = Arg_GetRefChecked(args, 1, kRefSurface, nullptr, true, false);
  const int32_t delay = Arg_GetInt32(args, 2);
  // An offset needs both coordinates; with only x given, both are taken as 0.
  const int32_t x = argc >= 5 ? Arg_GetInt32(args, 3) : 0;
  const int32_t y = argc >= 5 ? Arg_GetInt32(args, 4) : 0;
  const bool hasQuality = argc >= 6;
  const int32_t quality = hasQuality ? Arg_GetInt32(args, 5) : 0;
  if (gif == nullptr || !GR_Surface_Exists(surface)) return;
  const int format = GR_Surface_GetFormat(surface);
  if (format != kFormatRGBA8) {
    g_pDebugConsole->Output("gif_add_surface - can't add surface with format %s, must be %s\n",
                            GR_Surface_FormatName(format), GR_Surface_FormatName(kFormatRGBA8));
    return;
  }
  // Only an explicit quality of 0 selects the fixed palette.
  const bool quantise = !hasQuality || quality != 0;
  const size_t count = size_t(gif->width) * size_t(gif->height);
  if (quantise && count < size_t(kMinimumPixels)) {
    Error_Raise("Gif too small");
    return;  // with errors suppressed, no frame is added
  }
  const int sw = GR_Surface_GetWidth(surface), sh = GR_Surface_GetHeight(surface);
  GPUTexture* texture = GR_Texture_GetGPU(GR_Surface_GetTexture(surface));
  auto pixels = texture != nullptr && sw > 0 && sh > 0 ? GR_D3D_ReadTexturePixels(texture, 0, 0, sw, sh) : nullptr;
  // From here on the call counts as a success, even when the surface yields no pixels.
  SetReal(result, 0);
  if (!pixels) return;  // nothing could be read: no frame, no failure

  // The frame's view of the surface: outside it, black with alpha 0.
  std::vector<uint32_t> colours(count, 0);
  // Needed because the value 0 in `colours` can also be a real surface pixel.
  std::vector<uint8_t> inside(count, 0);
  for (int row = 0; row < gif->height; row++) {
    // Widened to 64 bits so that a large offset plus the row cannot overflow. With y = -2, rows 0
    // and 1 are skipped and row 2 reads surface row 0.
    const int64_t sy = int64_t(y) + row;
    if (sy < 0 || sy >= sh) continue;
    for (int col = 0; col < gif->width; col++) {
      const int64_t sx = int64_t(x) + col;
      if (sx < 0 || sx >= sw) continue;
      const size_t at = size_t(row) * size_t(gif->width) + size_t(col);
      std::memcpy(&colours[at], pixels.get() + (size_t(sy) * size_t(sw) + size_t(sx)) * 4, 4);
      inside[at] = 1;
    }
  }

  Frame frame;
  frame.delay = delay;
  // With the fixed palette, pixels outside the surface keep this index. The quantised branch
  // overwrites all of them.
  frame.raster.assign(count, GifByteType(gif->background));
  if (!quantise) {
    frame.table = Palette332();
    for (size_t i = 0; i < count; i++)
      if (inside[i]) frame.raster[i] = GifByteType(Gif_Palette332Index(colours[i]));
  } else {
    // Quality 1 samples one pixel in 30, quality 3 each pixel, and other values one in 10.
    const int sampling = quality == 1 ? 30 : quality == 3 ? 1 : kDefaultSampling;
    // The quantiser refers to `colours` without copying it, so the vector must outlive it.
    GifQuantiser quantiser(colours, sampling);
    quantiser.Run();
    // Valid only after Run. Lookup returns positions in this same sorted order, so the table must
    // be copied without reordering.
    const auto palette = quantiser.Palette();
    for (int i = 0; i < kEntries; i++)
      frame.table[size_t(i)] = GifColorType{palette[size_t(i)][0], palette[size_t(i)][1], palette[size_t(i)][2]};
    for (size_t i = 0; i < count; i++) frame.raster[i] = GifByteType(quantiser.Lookup(colours[i]));
  }
  gif->frames.push_back(std::move(frame));
}

void F_GifSave(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  int32_t handle = -1;
  OpenGif* gif = GifArg(args, 0, &handle);
  const char* name = Arg_GetString(args, 1);
  if (gif == nullptr) {
    SetReal(result, -1);
    return;
  }
  const int32_t buffer = Finish(handle);
  if (IBuffer* b = Buffer_Get(buffer)) b->SaveToFile(name, 0, -1);
  // The buffer was only a staging area for the file, so it goes as well.
  Buffer_Free(buffer);
  SetReal(result, 0);
}

void F_GifSaveBuffer(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  int32_t handle = -1;
  if (GifArg(args, 0, &handle) == nullptr) {
    SetReal(result, -1);
    return;
  }
  // The buffer is not freed here; the result refers to it and the script goes on using it.
  Buffer_SetRef(&result, Finish(handle));
}

}  // namespace

// Packs red into the top three bits, green into the next three and blue into the last two.
// 0xFF8040 has red 64, green 128 and blue 255, giving 2 * 32 + 4 * 4 + 3 = 83. Alpha is ignored.
int Gif_Palette332Index(uint32_t colour) {
  const int red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  return (red >> 5) * 32 + (green >> 5) * 4 + (blue >> 6);
}

// ------------------------------------------------------------------ quantiser

GifQuantiser::GifQuantiser(const std::vector<uint32_t>& pixels, int sampling)
    : m_pixels(pixels), m_sampling(std::max(sampling, 1)) {
  // Entry 0 is black from the member initialiser, entry 1 becomes white here, and entry 2 waits
  // for Learn.
  m_network[1][0] = m_network[1][1] = m_network[1][2] = 255;
  for (int i = kReserved; i < kEntries; i++) {
    // The learnt entries start as an even grey ramp, from 0 at entry 3 to about 254 at entry 255.
    const double grey = double(i - kReserved) * 255.0 / double(kEntries - kReserved);
    m_network[i][0] = m_network[i][1] = m_network[i][2] = grey;
  }
  // Equal shares that add up to 1.
  for (int i = 0; i < kEntries; i++) m_frequency[i] = 1.0 / kEntries;
}

void GifQuantiser::Run() {
  // Learn reads pixel 0 and takes remainders by the pixel count, so it cannot run on an empty
  // frame.
  if (!m_pixels.empty()) Learn();
  BuildIndex();
}

// The entry that wins a colour: the smallest distance less bias. Every
// entry's frequency decays and its bias follows; the closest entry gains.
int GifQuantiser::Contest(double b, double g, double r) {
  double best = 3.4028234663852886e38, bestBiased = best;
  int bestPos = kReserved, bestBiasedPos = kReserved;
  for (int i = kReserved; i < kEntries; i++) {
    // City-block distance, the same measure that Lookup uses.
    const double d = std::fabs(m_network[i][0] - b) + std::fabs(m_network[i][1] - g) + std::fabs(m_network[i][2] - r);
    if (d < best) {
      best = d;
      bestPos = i;
    }
    // A positive bias makes an entry look closer than it is, which gives neglected entries a
    // chance to win.
    const double biased = d - m_bias[i];
    if (biased < bestBiased) {
      bestBiased = biased;
      bestBiasedPos = i;
    }
    m_frequency[i] -= m_frequency[i] / 1024.0;
    m_bias[i] += m_frequency[i];
  }
  m_frequency[bestPos] += 1.0 / 1024.0;
  // A frequency of 1/256 adds about 1 to the bias over 256 contests, and one closest match takes
  // that back. Entries matched less often build up bias.
  m_bias[bestPos] -= 1.0;
  // The entry credited above is the truly closest one; the entry to be trained may be another.
  return bestBiasedPos;
}

// Closes the given fraction of the gap: 100 moving towards 200 by 0.25 becomes 125, and an amount
// of 1 lands on the colour.
void GifQuantiser::Move(int entry, double amount, double b, double g, double r) {
  m_network[entry][0] -= amount * (m_network[entry][0] - b);
  m_network[entry][1] -= amount * (m_network[entry][1] - g);
  m_network[entry][2] -= amount * (m_network[entry][2] - r);
}

void GifQuantiser::Learn() {
  const int64_t n = int64_t(m_pixels.size());
  const int64_t samples = n / m_sampling;
  // Aims at about 100 decays. A frame of 5000 pixels with sampling 10 takes 500 samples and decays
  // after each fifth.
  const int64_t delta = samples / 100;
  int alpha = 1024;
  // Sparser sampling decays more slowly: sampling 1 divides by 30, 10 by 33 and 30 by 39.
  const int alphaDecay = 30 + (m_sampling - 1) / 3;
  int biasedRadius = 2048;
  int radius = biasedRadius >> 6;
  if (radius <= 1) radius = 0;
  // A prime step spreads the samples over the whole frame.
  const int64_t step = n % 499 != 0 ? 499 : n % 491 != 0 ? 491 : n % 487 != 0 ? 487 : 503;
  int64_t position = 0;
  for (int64_t sample = 0; sample < samples;) {
    const uint32_t c = m_pixels[size_t(position)];
    const double r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    // The first pixel is stored in a reserved entry, so the test below matches it at once and it
    // trains nothing.
    if (sample == 0) {
      m_network[2][0] = b;
      m_network[2][1] = g;
      m_network[2][2] = r;
    }
    // A colour that equals a reserved entry is already represented exactly and needs no training.
    int winner = -1;
    for (int i = 0; i < kReserved && winner < 0; i++)
      if (m_network[i][0] == b && m_network[i][1] == g && m_network[i][2] == r) winner = i;
    if (winner < 0) winner = Contest(b, g, r);
    if (winner >= kReserved) {
      const double a = double(alpha) / 1024.0;
      Move(winner, a, b, g, r);
      if (radius > 0) {
        // Both bounds are exclusive. The lower one is at least 2, so neighbours stop at entry 3
        // and the reserved colours are never pulled away.
        const int hi = std::min(winner + radius, kEntries), lo = std::max(winner - radius, 2);
        const double r2 = double(radius) * double(radius);
        int up = winner + 1, down = winner - 1;
        for (int k = 0; up < hi || down > lo; k++) {
          // The pull fades with distance from the winner: at radius 32 and k = 16 it is (1024 -
          // 256) / 1024 = 0.75 of the winner's.
          const double amount = a * (r2 - double(k) * double(k)) / r2;
          if (up < hi) Move(up++, amount, b, g, r);
          if (down > lo) Move(down--, amount, b, g, r);
        }
      }
    }
    position += step;
    while (position >= n) position -= n;
    sample++;
    // With fewer than 100 samples there is no interval: decay after each one.
    if (delta == 0 || sample % delta == 0) {
      // The first decay with sampling 10 takes alpha from 1024 to 993 and the biased radius from
      // 2048 to 1980, which makes the radius 30 instead of 32.
      alpha -= alpha / alphaDecay;
      biasedRadius -= biasedRadius / 30;
      radius = biasedRadius >> 6;
      if (radius <= 1) radius = 0;
    }
  }
}

void GifQuantiser::BuildIndex() {
  // Rounds the learnt values to whole bytes, because sorting and lookup work on integers.
  for (int i = 0; i < kEntries; i++)
    for (int ch = 0; ch < 3; ch++) m_palette[i][ch] = std::clamp(int(m_network[i][ch] + 0.5), 0, 255);
  int previous = 0, start = 0;
  for (int i = 0; i < kEntries; i++) {
    int smallest = i;
    for (int j = i + 1; j < kEntries; j++)
      if (m_palette[j][1] < m_palette[smallest][1]) smallest = j;
    // Swaps whole entries, so blue and red stay with their green.
    if (smallest != i) std::swap(m_palette[i], m_palette[smallest]);
    const int green = m_palette[i][1];
    if (green != previous) {
      // A green that occurs points to the middle of its run, and greens in a gap point to the next
      // higher entry. If entries 0 to 2 have green 0 and entry 3 has green 10, then green 0 maps
      // to (0 + 3) >> 1 = 1 and greens 1 to 9 map to 3.
      m_greenIndex[previous] = (start + i) >> 1;
      for (int j = previous + 1; j < green; j++) m_greenIndex[j] = i;
      previous = green;
      start = i;
    }
  }
  m_greenIndex[previous] = (start + kEntries - 1) >> 1;
  // Greens above the highest one start from the last entry.
  for (int j = previous + 1; j < kEntries; j++) m_greenIndex[j] = kEntries - 1;
}

std::array<std::array<uint8_t, 3>, 256> GifQuantiser::Palette() const {
  std::array<std::array<uint8_t, 3>, 256> out{};
  for (int i = 0; i < kEntries; i++)
    out[size_t(i)] = {uint8_t(m_palette[i][2]), uint8_t(m_palette[i][1]), uint8_t(m_palette[i][0])};
  return out;
}

// Needs the index built by Run. It searches outwards from the entry suggested by the green index,
// upwards and downwards in turn.
int GifQuantiser::Lookup(uint32_t colour) const {
  const int r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  // Above the largest possible distance, 3 * 255 = 765, so the first entry examined is accepted.
  int bestDistance = 1000, best = -1;
  int up = m_greenIndex[g], down = up - 1;
  const auto consider = [&](int i, int greenDistance) {
    int d = greenDistance + std::abs(m_palette[i][0] - b);
    // Green and blue alone already rule the entry out, so red is not worth adding.
    if (d >= bestDistance) return;
    d += std::abs(m_palette[i][2] - r);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  };
  while (up < kEntries || down >= 0) {
    if (up < kEntries) {
      const int d = m_palette[up][1] - g;
      if (d >= bestDistance) {
        // Entries are sorted by green, so the rest in this direction are at least as far away and
        // the search there can end.
        up = kEntries;
      } else {
        // The difference is negative when the green exceeds all those in the palette, hence the
        // absolute value.
        consider(up++, std::abs(d));
      }
    }
    if (down >= 0) {
      const int d = g - m_palette[down][1];
      if (d >= bestDistance) {
        down = -1;
      } else {
        consider(down--, std::abs(d));
      }
    }
  }
  return best < 0 ? 0 : best;
}

// ------------------------------------------------------------------- set-up

void Gif_Install() {
  // Starts from the current hooks and changes four, so that hooks installed by other modules
  // survive.
  MiscBuiltinHooks hooks = Misc_BuiltinHooks();
  hooks.gifOpen = F_GifOpen;
  hooks.gifAddSurface = F_GifAddSurface;
  hooks.gifSave = F_GifSave;
  hooks.gifSaveBuffer = F_GifSaveBuffer;
  Misc_SetBuiltinHooks(hooks);
}

void Gif_ResetAll() {
  for (OpenGif* gif : g_gifs) {
    if (gif == nullptr) continue;
    // Closing also frees the writer, which deleting the OpenGif would not do.
    EGifCloseFile(gif->file, nullptr);  // writes a lone trailer if anything
    delete gif;
  }
  // Old handles become invalid, and numbering starts again at 0.
  g_gifs.clear();
}
