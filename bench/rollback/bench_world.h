// The world the rollback benchmarks share: the runtime started once, quiet
// consoles, a root set, and one managed object (index 0) loaded from a
// packer-built chunk. Each benchmark fills a room of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "base/console.h"
#include "core/gc.h"
#include "core/object.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "objects/objects_install.h"
#include "packer/data_file.h"
#include "packer/object_chunk.h"
#include "vmasm/vm_runtime.h"
#include "../support/object_chunk.h"

inline void RollbackBench_Start() {
  static std::vector<uint8_t>* image = nullptr;
  if (image != nullptr) return;
  image = new std::vector<uint8_t>;
  static DummyConsole quiet;
  VmRuntime_Start();
  g_pReleaseConsole = g_pDebugConsole = &quiet;
  Objects_Install();
  // Instances enter the root set as the room takes them, so the per-frame
  // collection keeps them. The global struct and the root container are made
  // in the oldest generation, as the game-data load makes them: a collection
  // of generation n starts from generation n's remembered set alone, so a root
  // set left in generation 0 would be no root to it and a young collection
  // would free the whole set with every instance in it.
  GC_SetAllocGeneration(kGCOldestGeneration);
  GC_InitRoots(QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct));
  GC_SetAllocGeneration(0);
  packer::DataFile file;
  file.AddChunk("GEN8");
  packer::ObjectDesc d;
  d.name = "obj_bench_runner";
  d.managed = true;
  packer::Chunk_AddObjects(file, {d});
  file.AddChunk("STRG");
  *image = file.Build().image;
  Bench_LoadObjectChunk(*image);
  ObjectLists_Build();
}
