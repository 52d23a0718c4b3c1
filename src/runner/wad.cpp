// The data file: reading, framing and the two passes.
#include "runner/wad.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/console.h"
#include "core/array.h"
#include "core/code.h"
#include "core/interpreter.h"
#include "core/compiled_module.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/internal_builtins.h"
#include "core/runner_state.h"
#include "core/script.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "platform/os/os.h"
#include "platform/os/process.h"
#include "runner/code_chunks.h"
#include "runner/command_line.h"
#include "runner/error_report.h"
#include "runner/header_chunk.h"
#include "runner/language_tags.h"
#include "runner/options.h"
#include "runner/runner.h"
#include "runner/texture_pages.h"

namespace {

// Files of 4 GiB or more cannot be addressed by the format's 32-bit offsets.
constexpr uint64_t kMaxImageBytes = UINT32_MAX;

constexpr uint32_t kFrameBytes = 8;  // "FORM" and its size; also a chunk header

// State of one load, which Wad_Free replaces as a whole. The held flag, not the size, tells
// whether an image is present, so an empty file still counts as held and is refused later by
// Code_Load's size check.
struct WadState {
  std::vector<uint8_t> image;  // never resized while held: readers point into it
  bool held = false;
  // The body of STRG inside the image, so it is valid only as long as the image is.
  const uint8_t* strings = nullptr;
  std::vector<const char*> stringTexts;  // the STRG entries, for the interpreter's push of a text
  CompiledModuleDesc desc{};
  bool haveDesc = false;
  std::vector<uint8_t> side;
  std::unique_ptr<IniFileSource> ini;
  bool workingDirectorySet = false;
};
WadState g_wad;
// Kept outside WadState, so resetting that leaves the registrations in place for the next load.
std::vector<IniKeyReader> g_iniReaders;
std::string g_firstGamePath;  // survives Wad_Free: a relaunch starts from it

// Chunks of an image, bounds-checked: Next gives each chunk in turn and stops
// at the end or at a chunk that does not fit (Damaged() then).
class ChunkWalker {
 public:
  // Starts just behind the FORM frame. The walker trusts the size it is given, so callers run
  // SizeMatches first.
  ChunkWalker(uint8_t* image, uint32_t size) : m_image(image), m_size(size), m_pos(kFrameBytes) {}
  bool Next(ChunkView* chunk) {
    if (m_pos >= m_size) return false;
    // One to seven bytes left cannot hold a chunk header, so the file is damaged. The subtraction
    // cannot wrap, because the line above has ruled out m_pos >= m_size.
    if (m_size - m_pos < kFrameBytes) return Damage();
    const uint32_t tag = ReadU32(m_image + m_pos);
    const uint32_t bodySize = ReadU32(m_image + m_pos + 4);
    const uint64_t bodyStart = static_cast<uint64_t>(m_pos) + kFrameBytes;
    // The body is compared with the room left instead of adding it to the start, so a huge size
    // cannot wrap. With a size of 100 and a chunk at 80, the body starts at 88: 12 bytes fit, 13
    // are damage.
    if (bodySize > m_size - bodyStart) return Damage();
    *chunk = ChunkView{tag, m_image + bodyStart, bodySize, m_image, m_size};
    // The cast loses nothing, since the check above keeps the sum within m_size. The next header
    // follows directly, with no padding skipped.
    m_pos = static_cast<uint32_t>(bodyStart + bodySize);
    return true;
  }
  bool Damaged() const { return m_damaged; }
  // Next moves on only after a chunk passes, so after damage this is still the offset of the
  // refused chunk's header.
  uint32_t Position() const { return m_pos; }

 private:
  bool Damage() {
    m_damaged = true;
    return false;
  }
  uint8_t* m_image;
  uint32_t m_size;
  uint32_t m_pos;
  bool m_damaged = false;
};

bool SizeMatches(const uint8_t* image, uint32_t size) {
  // The addition is done in 64 bits so that a size field near the 32-bit limit cannot wrap round
  // to a small file size. A field of 92 matches a file of 100 bytes.
  return image != nullptr && size >= kFrameBytes && static_cast<uint64_t>(ReadU32(image + 4)) + 8 == size;
}

// Five bytes: four tag characters and the terminator.
std::string TagText(uint32_t tag) {
  char text[5];
  Chunk_TagText(tag, text);
  return text;
}

// Learns the size by seeking to the end, then reads in one go. An empty file is a success with no
// bytes. When the read itself fails, the vector has already been resized, so callers must not use
// it after false.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // tellg gives -1 on failure, so the sign is tested before the cast to unsigned.
  if (size < 0 || static_cast<uint64_t>(size) >= kMaxImageBytes) return false;
  file.seekg(0, std::ios::beg);
  bytes->resize(static_cast<size_t>(size));
  return size == 0 || static_cast<bool>(file.read(reinterpret_cast<char*>(bytes->data()), size));
}

// STRG: a count, then that many file offsets, each of a 32-bit length
// followed by the text and its terminator.
bool ReadStrings(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  const uint32_t count = r.Count(4);
  if (!r.Ok()) return false;
  std::vector<const char*> texts;
  texts.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = r.U32();
    if (!r.Ok()) return false;
    const uint64_t text = uint64_t(at) + 4;
    // The text starts behind its 4-byte length, which is not read here. Instead a terminator must
    // be found before the image ends, so using the entry later as a C string cannot run past the
    // image.
    if (at == 0 || text >= chunk.imageSize ||
        std::memchr(chunk.image + text, 0, chunk.imageSize - text) == nullptr) {
      return false;
    }
    texts.push_back(reinterpret_cast<const char*>(chunk.image + text));
  }
  // Stored only after every entry has passed, so a damaged table leaves the earlier one in force.
  g_wad.strings = chunk.body;
  g_wad.stringTexts = std::move(texts);
  // The interpreter is given the vector's own storage, so stringTexts must not be changed while
  // that table is set. Wad_Free withdraws it before the vector goes.
  VM_SetStringTable(g_wad.stringTexts.data(), static_cast<int32_t>(g_wad.stringTexts.size()));
  return true;
}

// Returns false so that a caller can log and fail in one statement.
bool ReportDamaged(const char* pass, uint32_t at) {
  g_pReleaseConsole->Output("%s: damaged chunk at offset %u, the data file is refused\n", pass, at);
  return false;
}

// For tags that are known but need no work in the full pass. STRG and VARI, for example, were read
// by Code_Load.
bool SkipChunk(const ChunkView&) { return true; }

bool NineSlice(const ChunkView&) {
  g_pDebugConsole->Output("Nine-slice resource type not handled yet\n");
  return true;
}

bool ConvertCode(const ChunkView& chunk) { return Code_ConvertChunk(chunk); }

// Options and tags of another layout version are logged and ignored by their
// readers; only damage stops the walk.
bool ReadOptions(const ChunkView& chunk) {
  // The flag, not the reader's return value, decides the result.
  bool damaged = false;
  Options_LoadChunk(chunk, &damaged);
  return !damaged;
}
bool ReadTags(const ChunkView& chunk) {
  bool damaged = false;
  Tags_LoadChunk(chunk, &damaged);
  return !damaged;
}

bool BindFunctions(const ChunkView& chunk) {
  ChunkView code{};
  // CODE is looked up over the whole image, so its place relative to FUNC in the file does not
  // matter. It has to be set before FUNC_Load runs.
  if (Wad_FindChunk(chunk.image, chunk.imageSize, Chunk_Tag("CODE"), &code)) {
    CodeChunks_SetCodeChunk(&code);
  } else {
    // Without a CODE chunk the setting is cleared, so one from an earlier call does not linger.
    CodeChunks_SetCodeChunk(nullptr);
  }
  return FUNC_Load(chunk);
}

struct FullPassEntry {
  uint32_t tag;
  ChunkReader reader;  // null: a reader another subsystem registers
};

// The order of rows has no effect on loading, since the walk follows the file and looks tags up
// here. A new chunk type needs a row even when its reader is registered elsewhere: a tag missing
// from this table makes the full pass fail.
const FullPassEntry kFullPass[] = {
    {Chunk_Tag("GEN8"), Header_Load},        {Chunk_Tag("GLOB"), GLOB_Load},
    {Chunk_Tag("FUNC"), BindFunctions},      {Chunk_Tag("CODE"), ConvertCode},
    {Chunk_Tag("NINE"), NineSlice},          {Chunk_Tag("TPAG"), TPAG_Load},
    {Chunk_Tag("LANG"), Language_LoadChunk}, {Chunk_Tag("VDEN"), VDEN_Load},
    {Chunk_Tag("OPTN"), ReadOptions},  {Chunk_Tag("TXTR"), TXTR_Load},
    {Chunk_Tag("TAGS"), ReadTags},     {Chunk_Tag("FEAT"), FEAT_Load},
    {Chunk_Tag("STRG"), SkipChunk},          {Chunk_Tag("VARI"), SkipChunk},
    {Chunk_Tag("DAFL"), SkipChunk},          {Chunk_Tag("EXTN"), SkipChunk},
    {Chunk_Tag("HELP"), SkipChunk},          {Chunk_Tag("RASP"), SkipChunk},
    {Chunk_Tag("PSPS"), SkipChunk},          {Chunk_Tag("STAT"), SkipChunk},
    {Chunk_Tag("BGND"), nullptr},            {Chunk_Tag("SOND"), nullptr},
    {Chunk_Tag("PATH"), nullptr},            {Chunk_Tag("EMBI"), nullptr},
    {Chunk_Tag("PSEM"), nullptr},            {Chunk_Tag("ROOM"), nullptr},
    {Chunk_Tag("TGIN"), nullptr},            {Chunk_Tag("TMLN"), nullptr},
    {Chunk_Tag("SEQN"), nullptr},            {Chunk_Tag("AUDO"), nullptr},
    {Chunk_Tag("AGRP"), nullptr},            {Chunk_Tag("SHDR"), nullptr},
    {Chunk_Tag("UILR"), nullptr},            {Chunk_Tag("FEDS"), nullptr},
    {Chunk_Tag("PSYS"), nullptr},            {Chunk_Tag("OBJT"), nullptr},
    {Chunk_Tag("FONT"), nullptr},            {Chunk_Tag("SCPT"), nullptr},
    {Chunk_Tag("SPRT"), nullptr},            {Chunk_Tag("ACRV"), nullptr},
};

// The full pass's reader of a tag: known (with its reader, or skip while its
// owner has not registered) or unknown.
bool FindFullReader(uint32_t tag, ChunkReader* reader) {
  for (const FullPassEntry& entry : kFullPass) {
    if (entry.tag != tag) continue;
    *reader = entry.reader;
    // Asked at each lookup instead of once, so the owner may register at any time before its chunk
    // is reached.
    if (*reader == nullptr) *reader = Chunk_FindReader(ChunkPass::kFull, tag);
    if (*reader == nullptr) *reader = SkipChunk;
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Image
// ---------------------------------------------------------------------------

void Wad_AdoptImage(std::vector<uint8_t> bytes) {
  // Replacing the image frees the former one, so pointers that chunk readers kept into it must be
  // gone by then.
  g_wad.image = std::move(bytes);
  g_wad.held = true;
}
uint8_t* Wad_Image() { return g_wad.held ? g_wad.image.data() : nullptr; }
// The cast is exact for files read by ReadWholeFile, which refuses sizes that do not fit 32 bits.
uint32_t Wad_ImageSize() { return g_wad.held ? static_cast<uint32_t>(g_wad.image.size()) : 0; }

bool Wad_ContainsPointer(const void* pointer) {
  if (!g_wad.held || g_wad.image.empty()) return false;
  const auto* p = static_cast<const uint8_t*>(pointer);
  return p >= g_wad.image.data() && p <= g_wad.image.data() + g_wad.image.size();
}

// Writes to out only on a match. The search ends at the first damaged chunk, so a tag behind it
// counts as not found, and the caller cannot tell this from a missing chunk.
bool Wad_FindChunk(uint8_t* image, uint32_t size, uint32_t tag, ChunkView* out) {
  if (!SizeMatches(image, size)) return false;
  ChunkWalker walker(image, size);
  ChunkView chunk{};
  while (walker.Next(&chunk)) {
    if (chunk.tag == tag) {
      *out = chunk;
      return true;
    }
  }
  return false;
}

const uint8_t* Wad_StringTable() { return g_wad.strings; }
const std::string& Wad_FirstGamePath() { return g_firstGamePath; }
CompiledModuleDesc* Wad_CompiledModule() { return g_wad.haveDesc ? &g_wad.desc : nullptr; }
void Wad_ForgetCompiledModule() {
  // Clearing the flag is enough for Wad_CompiledModule to return null; the full pass then takes
  // its variable counts from the name tables and skips the binding.
  g_wad.haveDesc = false;
  CompiledModule_Forget();
}
const IniSource* Wad_OptionsIni() { return g_wad.ini.get(); }
void Wad_AddIniKeyReader(IniKeyReader reader) {
  if (reader != nullptr) g_iniReaders.push_back(reader);
}

// ---------------------------------------------------------------------------
// Debug side file
// ---------------------------------------------------------------------------

std::string Wad_DebugSidePath(const std::string& gamePath) {
  const size_t dot = gamePath.rfind('.');
  if (dot == std::string::npos) return {};
  // "games/data.win" gives "games/data.qzdebug".
  return gamePath.substr(0, dot) + ".qzdebug";
}

bool Wad_LoadDebugSide(std::vector<uint8_t> bytes) {
  // The records themselves are read, checked and handed to the code units by
  // the debugger's side-file reader; the load only names the chunks.
  g_wad.side = std::move(bytes);
  uint8_t* image = g_wad.side.data();
  const auto size = static_cast<uint32_t>(g_wad.side.size());
  if (!SizeMatches(image, size)) return false;
  ChunkWalker walker(image, size);
  ChunkView chunk{};
  while (walker.Next(&chunk)) {
    g_pStartupConsole->Output("Process Chunk: %s   %d\n", TagText(chunk.tag).c_str(), static_cast<int>(chunk.size));
  }
  // Next returns false both at a clean end and at damage, so the two are told apart here.
  return !walker.Damaged();
}

// ---------------------------------------------------------------------------
// RunnerLoadGame
// ---------------------------------------------------------------------------

int RunnerLoadGame() {
  RunnerSettings& settings = Runner_Settings();
  std::string path = settings.gameFile.value_or("");
  g_pStartupConsole->Output("RunnerLoadGame: %s\n", path.c_str());
  // Comes before the path checks, because a program with an embedded image needs no game file
  // name.
  g_wad.haveDesc = CompiledModule_Init(&g_wad.desc);

  const bool embedded = g_wad.haveDesc && g_wad.desc.embeddedImage != nullptr;
  if (embedded) {
    // The program's own path stands in for the game file, so options.ini and the debug side file
    // are looked for beside the program.
    path = os::ProgramPath();
  } else if (path.empty()) {
    // No file dialog exists on this platform's headless or windowed builds
    // yet: without a name there is nothing to run, and the user is told why.
    g_pReleaseConsole->Output(
        "No game to run: there is no data.win beside the program and no -game FILE was given\n");
    return 1;
  }
  g_pStartupConsole->Output("RunnerLoadGame() - %s\n", path.c_str());
  // Written back so that the settings hold the path in use, also in the embedded case.
  settings.gameFile = path;

  // Done once per WadState: a repeated load keeps the folder, while Wad_Free clears the flag and
  // the next load sets it again.
  if (!g_wad.workingDirectorySet) {
    Runner_SetWorkingDirectory(path.c_str());
    g_wad.workingDirectorySet = true;
  }

  g_pStartupConsole->Output("QZG Game launching. Game file: %s\n", path.c_str());
  // Either separator is accepted. "games/demo/data.win" leads to "games/demo/options.ini"; a path
  // without a separator skips the lookup.
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos) {
    const std::string iniPath = path.substr(0, slash) + "/options.ini";
    g_pStartupConsole->Output("Checking if INIFile exists at %s\n", iniPath.c_str());
    std::vector<uint8_t> text;
    if (os::FileReadable(iniPath) && ReadWholeFile(iniPath, &text)) {
      g_pStartupConsole->Output("INIFile %s Exists, loading....\n", iniPath.c_str());
      g_wad.ini = std::make_unique<IniFileSource>(std::string(text.begin(), text.end()));
    }
  }
  // The readers are called even when no options file was loaded, so each must accept a null
  // source.
  for (IniKeyReader reader : g_iniReaders) reader(g_wad.ini.get());
  OptionsIni_ReadRunnerKeys(g_wad.ini.get());

  const std::string sidePath = Wad_DebugSidePath(path);
  std::vector<uint8_t> side;
  if (!sidePath.empty() && os::FileReadable(sidePath) && ReadWholeFile(sidePath, &side)) {
    // The result is not used: the side file is optional, and a damaged one does not stop the game
    // from loading.
    Wad_LoadDebugSide(std::move(side));
  }

  const int64_t start = os::NowMicros();
  if (embedded) {
    // A copy, so that the passes work on memory that g_wad owns, as they do with an image read
    // from a file.
    Wad_AdoptImage(std::vector<uint8_t>(g_wad.desc.embeddedImage,
                                        g_wad.desc.embeddedImage + g_wad.desc.embeddedImageSize));
  } else if (!g_wad.held) {
    // Reached only when no image is held, so one handed over earlier through Wad_AdoptImage is
    // used without reading the file.
    std::vector<uint8_t> bytes;
    if (ReadWholeFile(path, &bytes)) {
      g_pStartupConsole->Output("Loaded File %s(%d)\n", path.c_str(), static_cast<int>(bytes.size()));
      Wad_AdoptImage(std::move(bytes));
    } else {
      g_pReleaseConsole->Output("FAILED to load File %s\n", path.c_str());
    }
  }
  g_pReleaseConsole->Output("Reading File %s took %d ms\n", path.c_str(),
                            static_cast<int>((os::NowMicros() - start) / 1000));
  // The one test of success for the embedded, adopted and file cases; a failed read above only
  // logs and falls through to here.
  if (!g_wad.held) {
    Runner_ShowMessage("Unable to find game!!: %s", path.c_str());
    return 1;
  }
  // Later loads of other files leave this alone, so a relaunch goes back to the game the process
  // began with.
  if (g_firstGamePath.empty()) g_firstGamePath = path;
  return 0;
}

// ---------------------------------------------------------------------------
// First pass
// ---------------------------------------------------------------------------

bool Code_Load(uint8_t* image, uint32_t size) {
  // A new load: until its variables are bound, errors are shown, not thrown.
  ErrorReport_SetVariableTablesLoaded(false);
  if (image == nullptr || size < kFrameBytes || !SizeMatches(image, size)) {
    // The size field is read only when the frame is present; otherwise 0 is printed in its place.
    Error_Raise("Error attempting to load wad file with unexpected size %d szFORM %d\n", static_cast<int>(size),
                image && size >= kFrameBytes ? static_cast<int>(ReadU32(image + 4)) : 0);
    return false;
  }
  ChunkWalker walker(image, size);
  ChunkView chunk{};
  while (walker.Next(&chunk)) {
    // An empty chunk is valid and has nothing to read, so its reader is not run.
    if (chunk.size == 0) continue;
    bool ok = true;
    if (chunk.tag == Chunk_Tag("STRG")) {
      g_pStartupConsole->Output("ID_STRG\n");
      ok = ReadStrings(chunk);
    } else if (chunk.tag == Chunk_Tag("CODE")) {
      g_pStartupConsole->Output("Code_Load()\n");
      // Chunks are handled in file order, so the version passed is whatever the header state holds
      // when CODE is reached.
      Code_LoadChunk(chunk.body, chunk.size, image, size, Header_State().version);
    } else if (chunk.tag == Chunk_Tag("VARI")) {
      g_pStartupConsole->Output("VARI_Load()\n");
      ChunkView code{};
      // Looked up by tag because CODE may stand before or after VARI in the file.
      CodeChunks_SetCodeChunk(Wad_FindChunk(image, size, Chunk_Tag("CODE"), &code) ? &code : nullptr);
      ok = VARI_Load(chunk);
    } else if (chunk.tag == Chunk_Tag("GEN7") || chunk.tag == Chunk_Tag("GEN8") || chunk.tag == Chunk_Tag("GENL")) {
      g_pStartupConsole->Output("Get Header Information\n");
      ok = Header_FirstPass(chunk);
    } else if (chunk.tag == Chunk_Tag("EXTN")) {
      // With no reader registered for the first pass, the extensions are passed over and the load
      // goes on.
      if (ChunkReader reader = Chunk_FindReader(ChunkPass::kFirst, chunk.tag)) ok = reader(chunk);
    }
    // Offset() less the frame size points at the chunk's header, the same place that the walker's
    // Position gives for a chunk that does not fit.
    if (!ok) return ReportDamaged(TagText(chunk.tag).c_str(), chunk.Offset() - kFrameBytes);
  }
  // Needed after the loop, which also ends quietly when a chunk does not fit.
  if (walker.Damaged()) return ReportDamaged("Code_Load", walker.Position());
  return true;
}

// ---------------------------------------------------------------------------
// Full pass
// ---------------------------------------------------------------------------

bool LoadGameData() {
  g_pStartupConsole->Output("LoadGameData()\n");
  // With no image held this passes null, and the pass still resets its tables before returning
  // false.
  return Wad_LoadChunks(Wad_Image(), Wad_ImageSize());
}

bool Wad_LoadChunks(uint8_t* image, uint32_t size) {
  g_pStartupConsole->Output("initialise everything! %p, %u\n", static_cast<void*>(image), size);

  // Asset tables: the scripts and the runner's own, then every registered owner.
  Script_Init();
  // The resets come before the walk, because the chunk readers fill these tables again.
  Options_SetDefaults();
  CodeChunks_Reset();
  TexturePages_Reset();
  Chunk_RunResetHooks();

  CompiledModuleDesc* desc = Wad_CompiledModule();
  // Only while no global struct exists, and before the block below creates one. On a later pass
  // that finds the struct in place, both steps are skipped.
  if (desc != nullptr && GC_GetGlobalStruct() == nullptr) CompiledModule_BindVariables(desc);

  // Allocations from here to the end of the load use this generation. The last lines set it back
  // to 0, so an early return added in between would leave it in force.
  GC_SetAllocGeneration(4);
  if (GC_GetGlobalStruct() == nullptr) {
    // A compiled game brings its own variable counts; otherwise they come from the name tables
    // filled so far.
    const int32_t globals = desc ? static_cast<int32_t>(desc->globalVariableCount) : Variable_GlobalNameCount();
    const int32_t instances = desc ? static_cast<int32_t>(desc->instanceVariableCount) : Variable_NameCount();
    QZObjectBase* global = Variable_Global_CreateStruct(globals, instances);
    Internal_SetGlobalScope(global);
    // The collector's thread starts only after the global scope is set, and not a second time if
    // it already runs.
    if (GC_IsMultithreaded() && !GC_ThreadRunning()) GC_StartThread();
  }

  bool result = true;
  if (image == nullptr) {
    result = false;
  } else if (!SizeMatches(image, size)) {
    // Reported by the first pass; a game without its chunks cannot start.
    result = false;
  } else {
    // Curves first: tracks and sprite sequences register their own curves into
    // the curve table, which reading ACRV later would start afresh.
    const uint32_t curvesTag = Chunk_Tag("ACRV");
    ChunkView curves{};
    ChunkReader curvesReader = nullptr;
    bool curvesDamaged = false;
    // A missing or empty ACRV is no error; the walk then simply goes ahead.
    if (Wad_FindChunk(image, size, curvesTag, &curves) && curves.size != 0 &&
        FindFullReader(curvesTag, &curvesReader)) {
      g_pStartupConsole->Output("Process Chunk: ACRV   %u\n", curves.size);
      if (!curvesReader(curves)) {
        ReportDamaged("ACRV", curves.Offset() - kFrameBytes);
        result = false;
        // Keeps the walk from starting, so no other chunk is read after damaged curves.
        curvesDamaged = true;
      }
    }
    ChunkWalker walker(image, size);
    ChunkView chunk{};
    while (!curvesDamaged && walker.Next(&chunk)) {
      // The curves were read above, and reading them again here would discard what other chunks
      // have registered since.
      if (chunk.size == 0 || chunk.tag == curvesTag) continue;
      const std::string tag = TagText(chunk.tag);
      g_pStartupConsole->Output("Process Chunk: %s   %u  (%4.2fMB)\n", tag.c_str(), chunk.size,
                                static_cast<double>(chunk.size) / (1024.0 * 1024.0));
      ChunkReader reader = nullptr;
      if (!FindFullReader(chunk.tag, &reader)) {
        g_pDebugConsole->Output("unknown Chunk %s:%d\n", tag.c_str(), static_cast<int>(chunk.tag));
        // The load has failed at this point, but the walk continues so that every unknown tag in
        // the file is logged in one run.
        result = false;
        continue;
      }
      if (!reader(chunk)) {
        ReportDamaged(tag.c_str(), chunk.Offset() - kFrameBytes);
        result = false;
        // Unlike an unknown tag, a chunk its reader refuses ends the walk at once.
        break;
      }
    }
    if (walker.Damaged()) result = ReportDamaged("LoadGameData", walker.Position());
    // The options that the core's value and array code read.
    g_ArrayCopyOnWrite = Options_State().copyOnWrite;
    // Copied after the walk because OPTN may stand anywhere in the file. Without that chunk, the
    // defaults set at the start apply.
    g_StrictNumberParsing = Options_State().strictNumbers;
    // Runs even when a chunk failed, but not for a null image or a size mismatch.
    Chunk_RunFinishHooks();
  }

  // Binding is tried only when every chunk has loaded; a failed pass leaves the compiled game
  // unbound.
  if (desc != nullptr && result) {
    if (!CompiledModule_Bind(desc)) result = false;
    // A compiled game's variables are bound here, not by the bytecode's
    // variable chunk; its errors from now on are thrown like any game's.
    if (result) ErrorReport_SetVariableTablesLoaded(true);
  }
  GC_SetAllocGeneration(0);
  return result;
}

void Wad_Free() {
  // The interpreter's table and the chunk tables are dropped first, while the image they may point
  // into still exists.
  VM_SetStringTable(nullptr, 0);
  Code_ForgetChunk();
  CodeChunks_Reset();
  TexturePages_Reset();
  Tags_Clear();
  if (g_wad.haveDesc) CompiledModule_Forget();
  std::vector<IniKeyReader> readers = std::move(g_iniReaders);
  // Frees the image, its text table, the side file and the options in one step, and clears the
  // held and working-directory flags so that the next RunnerLoadGame starts afresh.
  g_wad = WadState{};
  g_iniReaders = std::move(readers);
}
