// Asynchronous buffer saves and loads and their groups.
#include "io/buffer_async.h"

#include <algorithm>
#include <cstring>

#include "base/console.h"
#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/memory_manager.h"
#include "core/rvalue.h"
#include "corelib/buffer_table.h"
#include "io/directory.h"
#include "io/load_save.h"

namespace {

// Both lists newest first; shared by the open group and single requests.
AsyncSaveLoadNode* g_pendingLoads = nullptr;
// The join checks in Buffer_SaveAsync and Buffer_LoadAsync let at most one of the two lists hold
// nodes, which is how F_BufferAsyncGroupEnd tells a load group from a save group.
AsyncSaveLoadNode* g_pendingSaves = nullptr;
// While true, joined saves and loads only queue up; F_BufferAsyncGroupEnd turns them into one
// request.
bool g_groupOpen = false;
std::string g_groupName;

// Stored group options; only "temprloc" and "accountindex" act here.
struct GroupOptions {
  std::string subtitle, slotTitle;
  std::string ps4TitleId, ps4Fingerprint, ps5TitleId, ps5Fingerprint;
  bool showDialog = false;
  int32_t savePadIndex = 0, saveSlotSize = 0, vitaOutOfSpaceMessage = 0, psCreateBackup = 0;
  int32_t accountIndex = -1;
  bool ps5NoSpaceDialog = false, ps5RetryWhenNoSpace = false;
};
GroupOptions g_options;

void FreeList(AsyncSaveLoadNode* node) {
  while (node != nullptr) {
    AsyncSaveLoadNode* next = node->next;
    delete node;
    node = next;
  }
}

int32_t CountList(const AsyncSaveLoadNode* node) {
  int32_t n = 0;
  for (; node != nullptr; node = node->next) ++n;
  return n;
}

// A load that will not run gives back the use it took of its buffer.
void ReleaseLoadUses(const AsyncSaveLoadNode* node) {
  for (; node != nullptr; node = node->next) {
    // The buffer may have been deleted since the load was queued, and the count is not taken below
    // 0.
    if (IBuffer* b = Buffer_Get(node->bufferIndex)) {
      if (b->m_userCount > 0) --b->m_userCount;
    }
  }
}

void ClearPending() {
  // Has to come before FreeList, because the buffer indices are read from the nodes.
  ReleaseLoadUses(g_pendingLoads);
  FreeList(g_pendingLoads);
  FreeList(g_pendingSaves);
  g_pendingLoads = nullptr;
  g_pendingSaves = nullptr;
}

// Takes a node off the front of a pending list (the one just pushed).
AsyncSaveLoadNode* PopFront(AsyncSaveLoadNode*& list) {
  // The list must not be empty. Clearing next makes the node a list of one; otherwise the request
  // would also own, and later free, the nodes still pending.
  AsyncSaveLoadNode* node = list;
  list = node->next;
  node->next = nullptr;
  return node;
}

bool IsLongPathName(const std::string& name) { return name.compare(0, 4, "\\\\?\\") == 0; }

// Makes the request for `records` (which it takes). Loads of two or more files
// are refused when any of them lies beside the data file: a group reads either
// the save area or the bundle, never both.
int32_t SubmitAsync(bool load, AsyncSaveLoadNode* records, const char* groupName, bool groupFlag,
                    AsyncCompletion completion, void* platform, bool clearLists) {
  // The caller must already have detached `records` from the pending lists, or this would free
  // them before they are used.
  if (clearLists) ClearPending();
  const int32_t count = CountList(records);
  if (load) {
    int32_t bundleFiles = 0;
    // A single load skips the check, so it may come from either place.
    if (count >= 2) {
      for (const AsyncSaveLoadNode* r = records; r != nullptr; r = r->next) {
        g_pDebugConsole->Output("LOAD: checking file %s\n", r->fileName.c_str());
        if (LoadSave_BundleFileExists(r->fileName.c_str())) {
          bundleFiles = 1;
          break;
        }
      }
    }
    g_pDebugConsole->Output("LOAD: numFiles %d, numBundleFiles %d\n", count, bundleFiles);
    if (bundleFiles != 0) {
      // No request will exist to run the completion, so the buffer uses are given back here. This
      // is done before Error_Raise, which may unwind out of the function.
      ReleaseLoadUses(records);
      FreeList(records);
      Error_Raise("Do not mix buffer loads from bundle and savedata in one group.");
      return -1;
    }
  }
  // The constructor links the request into the list straight away, in state Created and without a
  // perFrame routine; the pump passes over such a record until perFrame is set below.
  ASYNC_SAVE_LOAD_REQ_CONTEXT* request =
      new ASYNC_SAVE_LOAD_REQ_CONTEXT(completion != nullptr ? completion : Buffer_AsyncCompletion);
  // The request owns the nodes from here on, and its destructor frees them.
  request->records = records;
  request->groupName = groupName != nullptr ? groupName : "";
  request->nameEmpty = groupName == nullptr || groupName[0] == '\0';
  request->save = !load;
  request->group = groupFlag;
  request->platform = platform;
  request->perFrame = Buffer_AsyncProcess;
  return static_cast<int32_t>(request->id);
}

// The path of a file of a request: inside the group's folder unless the name is
// a long-path name or there is no group folder.
std::string RecordPath(const std::string& base, const std::string& groupName, const std::string& fileName) {
  // An empty base means the request has no group name, so the file goes to the root of the save
  // area.
  if (IsLongPathName(fileName) || base.empty() || groupName.empty()) return fileName;
  return base + "/" + fileName;
}

// Reads a file from the save area, else from beside the data file.
uint8_t* ReadEither(const std::string& name, int32_t* length) {
  // The save area wins, so a saved file hides one of the same name shipped beside the data file.
  if (LoadSave_SaveFileExists(name.c_str())) return LoadSave_ReadSaveFile(name.c_str(), length);
  return LoadSave_ReadBundleFile(name.c_str(), length);
}

}  // namespace

// Needs no result block, since each node carries its own data, and no clean-up routine, since the
// virtual destructor frees the nodes when the pump deletes the record.
ASYNC_SAVE_LOAD_REQ_CONTEXT::ASYNC_SAVE_LOAD_REQ_CONTEXT(AsyncCompletion completionRoutine)
    : HTTP_REQ_CONTEXT(nullptr, 0, completionRoutine, nullptr, nullptr, false) {}

ASYNC_SAVE_LOAD_REQ_CONTEXT::~ASYNC_SAVE_LOAD_REQ_CONTEXT() { FreeList(records); }

// Copies the bytes at the time of the call, so the script may change or delete the buffer before
// the pump writes the file. For that reason a save takes no use of the buffer, unlike a load.
int32_t Buffer_SaveAsync(int32_t index, const char* fileName, int32_t offset, int32_t size,
                         AsyncCompletion completion, void* user, void* platform, bool join, const char* groupName) {
  if (join && g_pendingLoads != nullptr) {
    Error_Raise("mixing async save and loads in the same group");
    return -1;
  }
  IBuffer* b = Buffer_Get(index);
  if (b == nullptr) {
    Error_Raise("Illegal Buffer Index %d", index);
    return -1;
  }
  const int64_t used = b->m_usedSize;
  // With 100 bytes used, offset 90 and size 20 give from 90 and count 10; offset 150 gives from
  // 100 and count 0; a negative size means everything from the offset on. The sums are 64-bit, so
  // a huge size cannot overflow.
  const int64_t from = std::clamp<int64_t>(offset, 0, used);
  const int64_t count = (size < 0 || from + size > used) ? used - from : size;
  AsyncSaveLoadNode* node = new AsyncSaveLoadNode;
  node->bufferIndex = index;
  node->fileName = fileName != nullptr ? fileName : "";
  node->data.assign(reinterpret_cast<const char*>(b->m_data) + from, static_cast<size_t>(count));
  node->size = static_cast<int32_t>(count);
  node->offset = static_cast<int32_t>(from);
  node->user = user;
  // Used only for a request made here. A node queued in an open group goes under the name given to
  // buffer_async_group_begin instead.
  const char* group = groupName != nullptr ? groupName : "default";
  // An unjoined save becomes its own request at once, even while a group is open, and leaves the
  // pending lists untouched.
  if (!join) return SubmitAsync(false, node, group, false, completion, platform, false);
  node->next = g_pendingSaves;
  g_pendingSaves = node;
  // There is no request yet, so no id to return; buffer_async_group_end gives the id for the whole
  // group.
  if (g_groupOpen) return -1;
  // Outside a group the node just pushed becomes a request by itself, and SubmitAsync then drops
  // whatever else was pending.
  AsyncSaveLoadNode* record = PopFront(g_pendingSaves);
  return SubmitAsync(false, record, group, false, completion, platform, true);
}

// Queues the file name and the target range; nothing is read until Buffer_AsyncProcess runs.
// Offset and size are stored as given, because the file's length is not known yet.
int32_t Buffer_LoadAsync(int32_t index, const char* fileName, int32_t offset, int32_t size,
                         AsyncCompletion completion, void* user, void* platform, bool join, const char* groupName) {
  if (join && g_pendingSaves != nullptr) {
    Error_Raise("mixing async save and loads in the same group");
    return -1;
  }
  IBuffer* b = Buffer_Get(index);
  if (b == nullptr) {
    Error_Raise("Illegal Buffer Index %d", index);
    return -1;
  }
  // Taken only after the checks, so a refused call leaves no use behind. Buffer_AsyncCompletion
  // gives it back, or ReleaseLoadUses when the load never runs. A caller's own completion replaces
  // Buffer_AsyncCompletion and so has to give the use back itself.
  ++b->m_userCount;
  AsyncSaveLoadNode* node = new AsyncSaveLoadNode;
  node->bufferIndex = index;
  node->fileName = fileName != nullptr ? fileName : "";
  node->size = size;
  node->offset = offset;
  node->user = user;
  const char* group = groupName != nullptr ? groupName : "default";
  if (!join) return SubmitAsync(true, node, group, false, completion, platform, false);
  node->next = g_pendingLoads;
  g_pendingLoads = node;
  if (g_groupOpen) return -1;
  AsyncSaveLoadNode* record = PopFront(g_pendingLoads);
  return SubmitAsync(true, record, group, false, completion, platform, true);
}

bool Buffer_AsyncGroupActive() { return g_groupOpen; }

// The perFrame routine of these requests: the pump calls it on the main thread with HttpMutex
// held. It handles every file of the request in one call and sets Done, so the same pump pass goes
// on to complete the request and fire its event. The frame waits for all of the file work.
void Buffer_AsyncProcess(HTTP_REQ_CONTEXT* record) {
  ASYNC_SAVE_LOAD_REQ_CONTEXT* request = static_cast<ASYNC_SAVE_LOAD_REQ_CONTEXT*>(record);
  if (request->state == kAsyncDone) return;
  if (request->save) {
    char base[kLoadSavePathBytes] = "";
    // A group folder that cannot be formed (a name too long for a path, or one
    // the sandbox refuses) fails the files that belong in it: writing them at
    // the root of the save area instead would put them where no load looks.
    const bool noFolder = !request->groupName.empty() &&
                          LoadSave_ResolveSavePath(base, sizeof base, request->groupName.c_str()) != 0;
    // One failed file sets status 0 for the whole request, but the remaining files are still
    // tried. A group's nodes stand newest first, so its files are handled in the reverse of the
    // order they were added.
    for (AsyncSaveLoadNode* r = request->records; r != nullptr; r = r->next) {
      // A long-path name does not use the group folder, so it is still written when the folder
      // cannot be formed.
      if (noFolder && !IsLongPathName(r->fileName)) {
        request->status = 0;
        continue;
      }
      const std::string path = RecordPath(base, request->groupName, r->fileName);
      if (!LoadSave_WriteSaveFile(path.c_str(), r->data.data(), static_cast<int64_t>(r->data.size()))) {
        request->status = 0;
      }
    }
  } else {
    for (AsyncSaveLoadNode* r = request->records; r != nullptr; r = r->next) {
      // Built as a relative name, unlike the save branch, because ReadEither looks it up in two
      // places.
      const std::string grouped =
          IsLongPathName(r->fileName) || request->groupName.empty() ? r->fileName
                                                                    : request->groupName + "/" + r->fileName;
      int32_t length = 0;
      // For group "default" and file "a.bin" the search goes: default/a.bin in the save area,
      // default/a.bin beside the data file, then a.bin in the save area and a.bin beside the data
      // file. The first one found is used.
      uint8_t* data = ReadEither(grouped, &length);
      if (data == nullptr) data = ReadEither(r->fileName, &length);
      if (data == nullptr) {
        request->status = 0;
        continue;
      }
      // The buffer is looked up again by index because it may be gone by now; the data is then
      // dropped and status stays as it was.
      if (IBuffer* b = Buffer_Get(r->bufferIndex)) {
        b->CopyFromMemory(data, length, 0, r->size, r->offset, true, false, false);
      }
      // The read routines hand over a block that this loop owns, so it is freed whether or not a
      // buffer took the bytes.
      MEM_FREE(data);
    }
  }
  // Set after failures too: the script learns of them from status in the event, and the request
  // must still leave the list.
  request->state = kAsyncDone;
}

// Runs before the event is fired, so the buffers have their uses back by the time the script's
// handler sees them. The map made here passes to the pump, which destroys it after the event.
int32_t Buffer_AsyncCompletion(HTTP_REQ_CONTEXT* record, void*, int32_t* mapIndex) {
  ASYNC_SAVE_LOAD_REQ_CONTEXT* request = static_cast<ASYNC_SAVE_LOAD_REQ_CONTEXT*>(record);
  if (!request->save) {
    const int32_t length = Buffer_TableLength();
    for (AsyncSaveLoadNode* r = request->records; r != nullptr; r = r->next) {
      // Checked apart from the null case below only so that the console tells a bad index from a
      // deleted buffer.
      if (r->bufferIndex < 0 || r->bufferIndex >= length) {
        g_pDebugConsole->Output("Attempting to dec buffer ref count on buffer with invalid index %d\n",
                                r->bufferIndex);
        continue;
      }
      IBuffer* b = Buffer_Get(r->bufferIndex);
      if (b == nullptr) {
        g_pDebugConsole->Output("Attempting to dec buffer ref count on buffer that doesn't exist index: %d\n",
                                r->bufferIndex);
        continue;
      }
      if (--b->m_userCount < 0) g_pDebugConsole->Output("Decrementing buffer ref count to less than zero\n");
    }
  }
  AsyncMapPair pairs[3];
  pairs[0].key = "id";
  pairs[0].number = request->id;
  pairs[1].key = "status";
  pairs[1].number = request->status;
  pairs[2].key = "error";
  pairs[2].number = request->error;
  *mapIndex = AsyncMap_Create(pairs, 3);
  return kAsyncEventSaveLoad;
}

// ================================================================= built-ins

namespace {

void SetReal(RValue& result, double d) { RValue_SetReal(&result, d); }

void F_BufferSaveAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  int32_t index = -1;
  IBuffer* b = Buffer_FromArg(args, 0, &index);
  const char* name = Arg_GetString(args, 1);
  const int32_t offset = Arg_GetInt32(args, 2);
  const int32_t size = Arg_GetInt32(args, 3);
  // The null completion makes SubmitAsync use Buffer_AsyncCompletion, and the null group name
  // becomes "default". The result is the request id, or -1 while a group is open or when the
  // buffer is not valid.
  SetReal(result, b != nullptr ? Buffer_SaveAsync(index, name, offset, size, nullptr, nullptr, nullptr, true,
                                                  nullptr)
                               : -1);
}

void F_BufferLoadAsync(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  int32_t index = -1;
  IBuffer* b = Buffer_FromArg(args, 0, &index);
  const char* name = Arg_GetString(args, 1);
  const int32_t offset = Arg_GetInt32(args, 2);
  const int32_t size = Arg_GetInt32(args, 3);
  SetReal(result, b != nullptr ? Buffer_LoadAsync(index, name, offset, size, nullptr, nullptr, nullptr, true,
                                                  "default")
                               : -1);
}

void F_BufferAsyncGroupBegin(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const char* name = Arg_GetString(args, 0);
  if (g_groupOpen) {
    Error_Raise("only one buffer group at a time");
    return;
  }
  // The name becomes one folder level in the save area, so "slot1" passes while "slot 1" and "a/b"
  // are refused. An empty name passes too, and its files then get no folder.
  if (std::strpbrk(name, " \t\r\n\\/") != nullptr) {
    Error_Raise("Group name should not contain whitespace or slash characters.");
    return;
  }
  g_groupOpen = true;
  g_groupName = name;
}

void F_BufferAsyncGroupEnd(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  // Set first so that each error path below leaves -1 as the result.
  SetReal(result, -1);
  if (!g_groupOpen) {
    Error_Raise("no matching buffer_group_begin");
    return;
  }
  const bool load = g_pendingLoads != nullptr;
  if (!load && g_pendingSaves == nullptr) {
    Error_Raise("no content in group to save");
    return;
  }
  // The list is detached before SubmitAsync is called, because that call clears both pending
  // lists.
  AsyncSaveLoadNode* records = load ? g_pendingLoads : g_pendingSaves;
  (load ? g_pendingLoads : g_pendingSaves) = nullptr;
  // The group closes before the request is made: a refused load group raises,
  // and a script that catches the error must find the group closed.
  const std::string name = std::move(g_groupName);
  // A moved-from string has no guaranteed content, so it is emptied explicitly.
  g_groupName.clear();
  // The account index lasts for one group only. The other stored options keep their values until
  // they are replaced or BufferAsync_Reset runs.
  g_options.accountIndex = -1;
  g_groupOpen = false;
  const int32_t id = SubmitAsync(load, records, name.c_str(), true, nullptr, nullptr, true);
  SetReal(result, id);
}

// "temprloc" opens a folder for writing: only one inside this user's temporary
// or cache folder is accepted.
void AllowTempLocation(const char* text) {
  std::string folder;
  // Text that cannot be normalised is dropped without a message. The normalised folder is both
  // what gets compared and what is added to the list, so the two cannot differ.
  if (!Path_Normalise("", text, &folder)) return;
  for (const char* area : {TempDirectory_Get(), CacheDirectory_Get()}) {
    // Either area may be null and is then skipped; the first one that contains the folder is
    // enough.
    if (area != nullptr && Path_HasPrefix(folder, area)) {
      FileAllowList_Add(FileAllowList_Write(), folder.c_str(), true);
      return;
    }
  }
  g_pDebugConsole->Output("Error! not allowing file operation with filename '%s'.\n", text);
}

void F_BufferAsyncGroupOption(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  const std::string option = Arg_GetString(args, 0);
  // The text options and showdialog change this to 1. All the others, known or unknown, leave it
  // 0, so 0 does not mean that the option was refused.
  SetReal(result, 0);
  // Every text option replaces the earlier value; an empty text clears it.
  auto keptText = [&](std::string& slot) { slot = Arg_GetString(args, 1); };
  if (option == "subtitle") {
    keptText(g_options.subtitle);
    SetReal(result, 1);
  } else if (option == "ps4_titleid" || option == "ps4_fingerprint" || option == "ps5_titleid" ||
             option == "ps5_fingerprint") {
    // The condition above admits just these four names, so the last branch can only be
    // ps5_fingerprint.
    std::string& slot = option == "ps4_titleid"       ? g_options.ps4TitleId
                        : option == "ps4_fingerprint" ? g_options.ps4Fingerprint
                        : option == "ps5_titleid"     ? g_options.ps5TitleId
                                                      : g_options.ps5Fingerprint;
    keptText(slot);
    SetReal(result, 1);
  } else if (option == "slottitle") {
    keptText(g_options.slotTitle);
    SetReal(result, 1);
  } else if (option == "showdialog") {
    g_options.showDialog = Arg_GetBool(args, 1);
    SetReal(result, 1);
  } else if (option == "temprloc") {
    // Acts at once instead of being stored in g_options, and does not depend on a group being
    // open.
    AllowTempLocation(Arg_GetString(args, 1));
  } else if (option == "savepadindex") {
    g_options.savePadIndex = Arg_GetInt32(args, 1);
  } else if (option == "saveslotsize") {
    g_options.saveSlotSize = Arg_GetInt32(args, 1);
  } else if (option == "vita_outofspace_msg") {
    g_options.vitaOutOfSpaceMessage = Arg_GetInt32(args, 1);
  } else if (option == "ps_create_backup") {
    g_options.psCreateBackup = Arg_GetInt32(args, 1);
  } else if (option == "accountindex") {
    g_options.accountIndex = Arg_GetInt32(args, 1);
  } else if (option == "ps5_nospace_dialog") {
    g_options.ps5NoSpaceDialog = Arg_GetBool(args, 1);
  } else if (option == "ps5_retrysavewhennospace") {
    g_options.ps5RetryWhenNoSpace = Arg_GetBool(args, 1);
  } else {
    g_pDebugConsole->Output("unknown option %s passed to F_BUFFER_Async_Group_Option\n", option.c_str());
  }
}

}  // namespace

void BufferAsync_RegisterBuiltins() {
  // The first number is the argument count and must match the highest argument each function
  // reads: 4 here, for arguments 0 to 3.
  Function_Add("buffer_save_async", F_BufferSaveAsync, 4, 1);
  Function_Add("buffer_load_async", F_BufferLoadAsync, 4, 1);
  Function_Add("buffer_async_group_begin", F_BufferAsyncGroupBegin, 1, 1);
  Function_Add("buffer_async_group_end", F_BufferAsyncGroupEnd, 0, 1);
  Function_Add("buffer_async_group_option", F_BufferAsyncGroupOption, 2, 1);
}

// Drops what is still queued, giving back the buffer uses of pending loads, and closes any open
// group. Requests already submitted belong to the request list and are not touched.
void BufferAsync_Reset() {
  ClearPending();
  g_groupOpen = false;
  g_groupName.clear();
  g_options = GroupOptions{};
}
