// The launcher's data file recipe.
#include "launcher/recipe/launcher_data.h"

#include <zlib.h>

#include <memory>

#include "launcher/recipe/art.h"
#include "packer/extension_chunk.h"
#include "packer/font_chunk.h"
#include "packer/options_chunk.h"
#include "packer/room_chunk.h"
#include "packer/sprite_chunk.h"
#include "packer/texture_chunk.h"

namespace {

// Table indices from the module's one list.
enum : int32_t {
// Each row of the table becomes one enumerator, counted from 0 in row order. Moving or inserting a
// row therefore renumbers the scripts and event handlers after it, and the data file must be built
// again to match.
#define LAUNCHER_FUNCTION(id, symbol, routine, form, owner) kIndex_##id,
#include "launcher/launcher_table.def"
#undef LAUNCHER_FUNCTION
};

// The form is kept as text, made by the # operator below, so that the build loop can compare it by
// name.
struct ListedFunction {
  const char* symbol;
  const char* form;
};
// Expands the same list as the enum above, so kFunctions[kIndex_x] is the row of x.
constexpr ListedFunction kFunctions[] = {
#define LAUNCHER_FUNCTION(id, symbol, routine, form, owner) {symbol, #form},
#include "launcher/launcher_table.def"
#undef LAUNCHER_FUNCTION
};

// Event types of an object's event table.
constexpr int32_t kEventCreate = 0;
constexpr int32_t kEventAlarm = 2;
constexpr int32_t kEventStep = 3;
constexpr int32_t kEventOther = 7;
constexpr int32_t kEventDraw = 8;
// This and the next value are subtypes under kEventOther, not event types of their own. They go in
// the second field of an event entry.
constexpr int32_t kOtherAsyncHttp = 62;
constexpr int32_t kOtherAsyncNetworking = 68;

// The room's instance list, creation order and layer must all name this same id.
constexpr uint32_t kFirstInstanceId = 100001;
// A bit position, not a mask: it is shifted into the option flags as 1 << 28.
constexpr int32_t kOptionSandboxOff = 28;
// Argument and result kinds of extension functions.
constexpr int32_t kExtText = 1;
constexpr int32_t kExtNumber = 2;

// Writes the highest byte first, as PNG requires: 256 becomes 0, 0, 1, 0.
void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Writes length, tag, body and checksum. The length counts the body alone, but the checksum covers
// tag and body, so start is taken after the length is written. An empty body, as for IEND, still
// gets a length of 0 and a checksum of its tag. The tag must have four characters.
void AppendPngChunk(std::vector<uint8_t>& out, const char* tag, const std::vector<uint8_t>& body) {
  AppendU32(out, static_cast<uint32_t>(body.size()));
  const size_t start = out.size();
  out.insert(out.end(), tag, tag + 4);
  out.insert(out.end(), body.begin(), body.end());
  AppendU32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Describes one sprite and appends a page item for each frame to the shared list. There must be at
// least one frame, since the first sets the size for the whole sprite. The box edges are
// inclusive, so a width of 48 gives a right edge of 47.
packer::SpriteDesc Sprite(const char* name, const std::vector<ArtFrame>& frames,
                          std::vector<packer::TexturePageItemDesc>& items) {
  packer::SpriteDesc s;
  s.name = name;
  s.width = frames[0].w;
  s.height = frames[0].h;
  s.bboxRight = s.width - 1;
  s.bboxBottom = s.height - 1;
  s.playbackSpeed = 0;  // the launcher picks each frame itself
  for (const ArtFrame& f : frames) {
    packer::TexturePageItemDesc item;
    item.x = static_cast<uint16_t>(f.x);
    item.y = static_cast<uint16_t>(f.y);
    // Target and bounding sizes equal the size on the page, meaning that no frame has trimmed
    // margins.
    item.width = item.targetWidth = item.boundWidth = static_cast<uint16_t>(f.w);
    item.height = item.targetHeight = item.boundHeight = static_cast<uint16_t>(f.h);
    // The index is read before the item is appended, so it is the place the item is about to take.
    s.frames.push_back(static_cast<int32_t>(items.size()));
    items.push_back(item);
  }
  return s;
}

}  // namespace

// Builds the raw rows, compresses them as one zlib stream and wraps that in the three chunks a
// plain PNG needs. The vector must hold at least width * height pixels, row by row.
std::vector<uint8_t> LauncherData_EncodePng(const std::vector<uint32_t>& rgba, int32_t width, int32_t height) {
  std::vector<uint8_t> raw;
  // Each row takes four bytes a pixel plus its filter byte: 1025 bytes at width 256, or 131200 for
  // 128 rows.
  raw.reserve(static_cast<size_t>(height) * (width * 4 + 1));
  for (int32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no row filter
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t p = rgba[static_cast<size_t>(y) * width + x];
      // Taking the low byte first yields red, green, blue, alpha from the packed colour, whatever
      // the byte order of the building machine.
      for (int shift = 0; shift < 32; shift += 8) raw.push_back(static_cast<uint8_t>(p >> shift));
    }
  }
  // compressBound gives the worst case, so the buffer is large enough up front. compress2 then
  // overwrites packedSize with the real length, and the resize drops the unused tail.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  packed.resize(packedSize);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  AppendU32(header, static_cast<uint32_t>(width));
  AppendU32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter method, no interlace
  // IHDR must come first and IEND last for the result to be a valid PNG.
  AppendPngChunk(png, "IHDR", header);
  AppendPngChunk(png, "IDAT", packed);
  AppendPngChunk(png, "IEND", {});
  return png;
}

// Each entry is event type, subtype and handler. The handler is a table index, the same numbering
// that the script loop in LauncherData_Build keeps.
std::vector<packer::ObjectEventDesc> LauncherData_Events() {
  return {
      {kEventCreate, 0, kIndex_Object_obj_main_Create_0},
      {kEventAlarm, 0, kIndex_Object_obj_main_Alarm_0},
      {kEventStep, 0, kIndex_Object_obj_main_Step_0},
      {kEventOther, kOtherAsyncHttp, kIndex_Object_obj_main_Other_62},
      {kEventOther, kOtherAsyncNetworking, kIndex_Object_obj_main_Other_68},
      {kEventDraw, 0, kIndex_Object_obj_main_Draw_0},
  };
}

// Adds the chunks one by one and stops at the first refusal with a message in *error, leaving the
// earlier chunks in the file. On success *error is not touched.
bool LauncherData_Build(packer::DataFile* file, std::string* error) {
  // Always returns false, so a failing step can set the message and leave in one statement. "OPTN"
  // gives "the OPTN chunk was refused".
  const auto fail = [&](const char* what) {
    *error = std::string("the ") + what + " chunk was refused";
    return false;
  };
  packer::GameHeader& header = file->Header();
  header.name = "MorvathLauncher";
  header.gameName = "MorvathLauncher";
  header.displayName = "Morvath Online Launcher";
  header.windowWidth = kLauncherWindowWidth;
  header.windowHeight = kLauncherWindowHeight;
  // Index 0 is rm_launcher, the one room added below.
  header.roomOrder = {0};
  header.gameSpeed = 60.0f;
  file->AddChunk("GEN8");

  packer::OptionsDesc options;
  options.flags = 1ull << kOptionSandboxOff;  // the launcher's files live in its working folder
  if (!packer::Chunk_AddOptions(*file, options)) return fail("OPTN");

  packer::ExtensionFunctionDesc launch;
  launch.name = "brisk_launch_raw";
  launch.externalName = "brisk_launch_raw";
  launch.id = 1;
  launch.returnType = kExtNumber;
  // The order matches the call in Launcher_BriskLaunch: file, parameters and verb as text, then
  // the show number.
  launch.argTypes = {kExtText, kExtText, kExtText, kExtNumber};
  packer::ExtensionFileDesc library;
  library.fileName = "brisk_launch_ext.so";
  library.functions = {launch};
  packer::ExtensionPackageDesc package;
  package.name = "brisk_launch_ext";
  package.files = {library};
  packer::ExtensionChunkDesc extensions;
  extensions.packages = {package};
  if (!packer::AddExtensionChunk(*file, extensions)) return fail("EXTN");

  // Sprites at the indices the launcher's code addresses (0 and 1 are free).
  const ArtPage art = Art_Draw();
  // One list shared by sprites and font. Sprites and glyphs refer to items by position, so entries
  // may be appended but not reordered once an index has been handed out.
  auto pages = std::make_shared<packer::SpritePageItems>();
  packer::SpriteDesc none;
  none.present = false;
  std::vector<packer::SpriteDesc> sprites = {none, none};
  // The order of these calls fixes both numberings. This sprite is 2 and takes page items 0 and 1;
  // spr_button is 3 and takes items 2 to 4.
  sprites.push_back(Sprite("spr_progress", art.progress, pages->items));
  sprites.push_back(Sprite("spr_button", art.button, pages->items));
  sprites.push_back(Sprite("spr_website", art.website, pages->items));
  sprites.push_back(Sprite("spr_status", art.status, pages->items));
  sprites.push_back(Sprite("spr_frame", art.frame, pages->items));
  // The window and the news panel are stretched to any size: their border
  // stays the frame it is drawn as instead of growing with the stretch.
  sprites.back().nineSlice = packer::SpriteNineSliceDesc{art.frameBorder, art.frameBorder, art.frameBorder,
                                                         art.frameBorder};
  if (!packer::Chunk_AddSprites(*file, sprites, pages)) return fail("SPRT");

  // fnt_main, the only font: glyphs rendered from a Debian font on a page of
  // their own, after the art page.
  packer::FontRenderRequest request;
  request.facePath = kLauncherFontFace;
  request.pixelSize = 14;
  request.first = 32;
  request.last = 255;
  // Texture page 1 is the second entry of the list given to Chunk_AddTexturePages below; the two
  // must agree.
  request.page = 1;
  packer::FontDesc font;
  font.name = "fnt_main";
  font.faceName = "DejaVu Sans";
  font.size = 11.0f;
  packer::TexturePageDesc fontPage;
  packer::TexturePageItemDesc fontItem;
  std::string fontError;
  // The font is told its item's index before that item is in the list, so fontItem must be the
  // very next one appended. The sprites have used 0 to 10, which makes it 11.
  if (!packer::Font_RenderGlyphPage(request, static_cast<int32_t>(pages->items.size()), &font, &fontPage, &fontItem,
                                    &fontError)) {
    return fail(("FONT: " + fontError).c_str());
  }
  pages->items.push_back(fontItem);
  if (!packer::Chunk_AddFonts(*file, {font}, pages)) return fail("FONT");
  // Written once the sprites and the font have both added their items.
  if (!packer::Chunk_AddSpritePageItems(*file, pages)) return fail("TPAG");

  // Scripts numbered by their table index; binders run at start.
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kFunctions)); ++i) {
    // Held as a std::string so that == compares characters rather than pointers.
    const std::string form = kFunctions[i].form;
    if (form == "SCRIPT") {
      file->AddScript(kFunctions[i].symbol, static_cast<uint32_t>(i));
    } else {
      // A gap uses up a number, so later scripts keep their table index. If row 1 is not a SCRIPT,
      // row 2 is still script 2; without the gap, indices stored elsewhere would point at the
      // wrong entry.
      file->AddScriptGap();
    }
    // A BINDER row thus gets a gap in the script list and an entry here, both under the same
    // index.
    if (form == "BINDER") file->AddGlobalInit(static_cast<uint32_t>(i));
  }
  file->AddChunk("SCPT");
  file->AddChunk("GLOB");

  packer::ObjectDesc object;
  object.name = "obj_main";
  object.events = LauncherData_Events();
  if (!packer::Chunk_AddObjects(*file, {object})) return fail("OBJT");

  packer::RoomDesc room;
  room.name = "rm_launcher";
  room.width = kLauncherWindowWidth;
  room.height = kLauncherWindowHeight;
  room.speed = 60;
  // View 0 covers the whole window, so its camera (which the button scripts
  // read) exists from the room's start.
  room.viewsEnabled = true;
  packer::RoomViewDesc view;
  view.visible = true;
  // View and port have equal sizes, so one room unit is one window pixel and mouse positions need
  // no scaling.
  view.wview = view.wport = kLauncherWindowWidth;
  view.hview = view.hport = kLauncherWindowHeight;
  room.views[0] = view;
  packer::RoomInstanceDesc launcher;
  // Position of obj_main in the one-element object list above.
  launcher.object = 0;
  launcher.id = kFirstInstanceId;
  room.instances = {launcher};
  room.creationOrder = {static_cast<int32_t>(kFirstInstanceId)};
  packer::RoomLayerDesc layer;
  layer.name = "Instances";
  layer.id = 1;
  layer.type = 2;  // instances
  layer.instanceIds = {static_cast<int32_t>(kFirstInstanceId)};
  room.layers = {layer};
  if (!packer::Chunk_AddRooms(*file, {room})) return fail("ROOM");

  packer::TexturePageDesc page;
  page.width = static_cast<int16_t>(art.width);
  page.height = static_cast<int16_t>(art.height);
  page.image = LauncherData_EncodePng(art.pixels, art.width, art.height);
  // The order sets the page numbers: art is 0 and the font is 1, as request.page says.
  if (!packer::Chunk_AddTexturePages(*file, {page, fontPage})) return fail("TXTR");
  file->AddChunk("STRG");
  return true;
}
