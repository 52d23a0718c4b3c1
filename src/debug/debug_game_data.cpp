// The game description reply.
#include "debug/debug_game_data.h"

#include <cstring>
#include <map>

#include "base/console.h"
#include "core/code.h"
#include "core/object.h"
#include "core/function_table.h"
#include "core/script.h"
#include "core/variable_names.h"
#include "core/vm_buffer.h"
#include "debug/debug_link.h"
#include "debug/debug_state.h"
#include "debug/debug_writer.h"
#include "input/os_queries.h"
#include "objects/object_class.h"
#include "objects/timeline.h"
#include "rooms/room.h"
#include "uilayers/flex_registry.h"
#include "uilayers/ui_layer.h"

namespace {

// Each section of the reply opens with one of these words. No section carries a byte length, so a
// reader has to parse one fully to find the next.
constexpr uint32_t kTagVersion = 0x5645525Fu;
constexpr uint32_t kTagCode = 0x434F4445u;
constexpr uint32_t kTagObjects = 0x4F424A5Fu;
constexpr uint32_t kTagScripts = 0x53435254u;
constexpr uint32_t kTagNames = 0x46554E43u;
constexpr uint32_t kTagCreationCodes = 0x43434F44u;
constexpr uint32_t kTagUICreationCodes = 0x55494343u;
constexpr uint32_t kTagTimelines = 0x544D4C4Eu;
// WriteObjects writes one counted list for each type from 0 to 14, empty ones included, so
// changing this number changes the layout of every object record.
constexpr int32_t kEventTypes = 15;
constexpr int32_t kFirstNamedSlot = 100000;
// Deeper panel trees are not formed by the flex registry.
constexpr int32_t kPanelDepthLimit = 128;

// Gives 0 when there is no unit or no bytecode. The debugger sends these addresses back in
// breakpoint requests, where they are checked against the ranges of the loaded units.
uint64_t Address(const CCode* code) {
  return code != nullptr && code->bytecode != nullptr ? reinterpret_cast<uintptr_t>(code->bytecode->bytecode) : 0;
}

// The unit itself must not be null, since its index is read directly; a unit without bytecode is
// fine and gives address 0.
void CodeReference(DebugWriter& out, const CCode* code) {
  out.U32(static_cast<uint32_t>(code->index));
  out.U64(Address(code));
}

// A list whose count is written in place once its records are out.
struct Counted {
  DebugWriter& out;
  size_t at;
  uint32_t n = 0;
  // The place is kept as an offset, not a pointer, because the buffer may move as it grows. The
  // count is patched when the scope ends, so a list nested in another one fills its own word
  // before the outer list does.
  explicit Counted(DebugWriter& w) : out(w), at(w.Pos()) { w.U32(0); }
  ~Counted() { out.PatchU32(at, n); }
};

void WriteObjects(DebugWriter& out) {
  Counted objects(out);
  Object_ForEach([&](CObjectClass* c) {
    out.U32(static_cast<uint32_t>(c->index));
    // The engine's flags are repacked into the reply's own bits: a solid, persistent, invisible
    // object gives 1 + 4 = 5.
    uint32_t flags = 0;
    if ((c->flags & kObjFlagSolid) != 0) flags |= 1;
    if ((c->flags & kObjFlagVisible) != 0) flags |= 2;
    if ((c->flags & kObjFlagPersistent) != 0) flags |= 4;
    out.U32(flags);
    out.U32(static_cast<uint32_t>(c->spriteIndex));
    out.U32(static_cast<uint32_t>(c->maskIndex));
    out.U32(static_cast<uint32_t>(c->depth));
    out.U32(static_cast<uint32_t>(c->parentIndex));
    out.Text(c->hasName ? c->name.c_str() : nullptr);
    for (int32_t type = 0; type < kEventTypes; ++type) {
      Counted events(out);
      for (const auto& [key, event] : c->events) {
        // Skipped events do not raise the count, so it matches the records that follow.
        if (Event_KeyType(key) != type || event == nullptr || event->code == nullptr) continue;
        out.U32(static_cast<uint32_t>(Event_KeySubtype(key)));
        CodeReference(out, event->code);
        out.Text(event->code->name);
        ++events.n;
      }
    }
    ++objects.n;
  });
}

void WriteScripts(DebugWriter& out) {
  Counted scripts(out);
  // Every index gets a record, and the count rises in the loop header so that the continue paths
  // are counted too. The position in the list is therefore the script's index.
  for (int32_t i = 0; i < Script_Count(); ++i, ++scripts.n) {
    const CScript* s = Script_Get(i);
    if (s == nullptr) {
      // This marker means that the two addresses are left out and the name follows at once; a
      // reader must test it before reading on.
      out.U32(0xFFFFFFFFu);
      out.Text("<unused>");
      continue;
    }
    const CCode* code = s->GetCode();
    if (code == nullptr) {
      out.U32(0xFFFFFFFFu);
      out.Text(s->name);
      continue;
    }
    // Clearing the top bit keeps a real index from ever equalling the 0xFFFFFFFF marker above.
    out.U32(static_cast<uint32_t>(code->index) & 0x7FFFFFFFu);
    out.U64(Address(code));
    // The second address is the script's own entry within the unit: bytecode at 0x1000 with an
    // entry offset of 0x40 gives 0x1040.
    out.U64(Address(code) + static_cast<uint64_t>(code->entryOffset));
    out.Text(s->name);
  }
}

void WriteNames(DebugWriter& out) {
  out.U32(static_cast<uint32_t>(g_BuiltinFunctionCount));
  for (int32_t i = 0; i < g_BuiltinFunctionCount; ++i) {
    const char* name = nullptr;
    Function_GetInfo(i, &name, nullptr, nullptr);
    out.Text(name);
  }
  const int32_t names = Variable_NameCount();
  Counted variables(out);
  for (int32_t i = 0; i < names; ++i) {
    const int32_t slot = kFirstNamedSlot + i;
    const char* name = Variable_GetName(kMemberScopeKind, slot);
    // Slots without a name are left out, which is why each record carries its slot number instead
    // of relying on its position.
    if (name == nullptr || std::strcmp(name, "<unknown variable>") == 0) continue;
    out.S32(slot);
    out.Text(name);
    ++variables.n;
  }
  // The bound counts skipped slots as well: with 250 names of which 3 are unknown, 247 records are
  // written and the bound is 100250.
  Debug_SetNamesKnownBound(kFirstNamedSlot + names);
}

// Room instances carry a code index; their units exist while their room is
// live. The first unit of the code list with the index stands for it.
const CCode* UnitOfIndex(const std::map<int32_t, const CCode*>& units, int32_t index) {
  auto it = units.find(index);
  return it != units.end() ? it->second : nullptr;
}

void WriteCreationCodes(DebugWriter& out, DebugInstanceNames& names) {
  std::map<int32_t, const CCode*> units;
  // emplace leaves an existing key alone, which is what keeps the first unit of an index;
  // assigning through [] would keep the last.
  for (const CCode* c = Code_ListHead(); c != nullptr; c = c->next) units.emplace(c->index, c);
  const int32_t rooms = Room_Count();
  out.U32(static_cast<uint32_t>(rooms));
  for (int32_t i = 0; i < rooms; ++i) {
    const CRoom* room = Room_Get(i);
    // An empty room slot still writes a name, the no-code marker and a zero record count, so later
    // rooms keep their index.
    if (room == nullptr) {
      out.Text("");
      out.U32(0xFFFFFFFFu);
      out.U32(0);
      continue;
    }
    out.Text(room->name.c_str());
    if (room->creationCode != nullptr) {
      CodeReference(out, room->creationCode);
    } else {
      out.U32(0xFFFFFFFFu);
    }
    Counted records(out);
    for (const InstanceRecord& rec : room->instanceRecords) {
      // This test comes before names.Next(), so a skipped instance uses up no name. Names are
      // matched purely by order: changing the filter would shift every later name, those of the UI
      // section included.
      if (rec.id < 0 || rec.creationCode < 0) continue;
      out.U32(static_cast<uint32_t>(rec.creationCode));
      out.U64(Address(UnitOfIndex(units, rec.creationCode)));
      out.Text(names.Next());
      out.U32(static_cast<uint32_t>(rec.id));
      ++records.n;
    }
  }
}

// Writes a container's own elements first, then goes down into its child panels. The count is
// passed by pointer because all levels add to the one list opened by WriteUICreationCodes.
void WriteUIContainer(DebugWriter& out, const vd::uilayer::UILayerContainer* container, DebugInstanceNames& names,
                      uint32_t* n, int32_t depth) {
  if (container == nullptr || depth > kPanelDepthLimit) return;
  for (const auto& element : container->elements) {
    const auto* inst = dynamic_cast<const vd::uilayer::UILayerInstance*>(element.get());
    if (inst == nullptr || inst->instanceId < 0 || inst->createCode < 0) continue;
    const CCode* code = Code_Get(inst->createCode);
    if (code == nullptr) continue;
    CodeReference(out, code);
    out.Text(names.Next());
    out.U32(static_cast<uint32_t>(inst->instanceId));
    ++*n;
  }
  if (container->node == nullptr) return;
  for (const flex::Node* child : container->node->Children()) {
    const FlexNodeContext* context = FlexNode_Context(child);
    // A child node without a context is passed over together with everything below it.
    if (context != nullptr) WriteUIContainer(out, context->uiObject, names, n, depth + 1);
  }
}

void WriteUICreationCodes(DebugWriter& out, DebugInstanceNames& names) {
  Counted records(out);
  for (const vd::uilayer::UILayer* layer : vd::uilayer::UILayer_All()) {
    WriteUIContainer(out, layer, names, &records.n, 0);
  }
}

void WriteTimelines(DebugWriter& out) {
  const int32_t count = TimeLine_Count();
  out.U32(static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const CTimeLine* t = TimeLine_Get(i);
    // An unused index keeps its place in the list with a placeholder name and no moments.
    if (t == nullptr) {
      out.Text("Unused");
      out.U32(0);
      continue;
    }
    out.Text(TimeLine_GetName(i));
    // Moments without a code unit (run-time function moments) cannot be shown.
    Counted moments(out);
    for (int32_t m = 0; m < t->GetMomentCount(); ++m) {
      const CTimeLine::Moment* moment = t->GetMoment(m);
      if (moment == nullptr || moment->event == nullptr || moment->event->code == nullptr) continue;
      out.U32(static_cast<uint32_t>(moment->step));
      CodeReference(out, moment->event->code);
      ++moments.n;
    }
  }
}

}  // namespace

// Any early return leaves the members at their defaults, and Next then answers null from the first
// call.
DebugInstanceNames::DebugInstanceNames(const uint8_t* side, size_t size) {
  // FORM, its size, then chunks {tag, size, body}.
  if (side == nullptr || size < 8) return;
  size_t at = 8;
  while (at + 8 <= size) {
    uint32_t tag = 0;
    uint32_t length = 0;
    std::memcpy(&tag, side + at, 4);
    std::memcpy(&length, side + at + 4, 4);
    at += 8;
    // The length is compared with the bytes left instead of being added to the offset, so a huge
    // value cannot wrap around. With 60 bytes left, a length of 61 ends the search.
    if (length > size - at) return;
    if (std::memcmp(side + at - 8, "INST", 4) == 0 && length >= 4) {
      std::memcpy(&m_left, side + at, 4);
      m_at = side + at + 4;
      // The end is that of this chunk, not of the file, so a wrong count cannot make Next read
      // names out of the following chunk.
      m_end = side + at + length;
      return;
    }
    at += length;
  }
}

const char* DebugInstanceNames::Next() {
  if (m_left == 0 || m_at == nullptr || m_end - m_at < 4) return nullptr;
  uint32_t n = 0;
  std::memcpy(&n, m_at, 4);
  // A name must end in its NUL inside the chunk; a damaged entry ends the table.
  if (n == 0 || n > static_cast<size_t>(m_end - m_at - 4) || m_at[4 + n - 1] != 0) {
    // Dropping the remaining count makes every later call return null too, as the start of the
    // next entry can no longer be found.
    m_left = 0;
    return nullptr;
  }
  // The result points into the side file's bytes, so it lasts only as long as they do. For "door"
  // the stored length is 5, and the position moves on by 4 + 5 = 9.
  const char* text = reinterpret_cast<const char*>(m_at + 4);
  m_at += 4 + n;
  --m_left;
  return text;
}

void Debug_WriteGameData(DebugWriter& out) {
  out.Clear();
  out.U32(kDebugMagic);
  // Placeholder for the total length, patched at offset 4 once the last section is out.
  out.U32(0);
  out.U32(2);
  out.U32(kTagVersion);
  out.U32(kDebugGameDataVersion);
  out.U32(static_cast<uint32_t>(OS_GetPlatformType()));
  out.U32(kTagCode);
  {
    Counted units(out);
    for (const CCode* c = Code_ListHead(); c != nullptr; c = c->next, ++units.n) {
      out.U32(static_cast<uint32_t>(c->index));
      out.Text(c->name);
    }
  }
  g_pDebugConsole->Output("%d code buffers added (%d)\n", Code_ListCount(), static_cast<int32_t>(out.Pos()));
  size_t sideSize = 0;
  const auto& hooks = Debug_LinkHooks();
  const uint8_t* side = hooks.sideFile != nullptr ? hooks.sideFile(&sideSize) : nullptr;
  // One reader serves both creation-code sections, so the room section must be written before the
  // UI section for the names to be drawn in this order.
  DebugInstanceNames names(side, sideSize);
  out.U32(kTagObjects);
  WriteObjects(out);
  out.U32(kTagScripts);
  WriteScripts(out);
  out.U32(kTagNames);
  WriteNames(out);
  out.U32(kTagCreationCodes);
  WriteCreationCodes(out, names);
  out.U32(kTagUICreationCodes);
  WriteUICreationCodes(out, names);
  out.U32(kTagTimelines);
  WriteTimelines(out);
  out.PatchU32(4, static_cast<uint32_t>(out.Pos()));
}
