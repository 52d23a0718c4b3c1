// The collector world every sequence test runs in: set up once for the test
// program (global struct, roots), because the sequence classes keep their
// view prototypes as roots for the whole run.
#pragma once

#include <gtest/gtest.h>

#include "core/gc.h"
#include "core/object.h"

inline void SequenceTests_EnsureWorld() {
  static bool ready = false;
  if (ready) return;
  ready = true;
  GC_SetHeadless(false);
  GC_SetEnabled(true);
  GC_SetAllocGeneration(kGCOldestGeneration);
  QZObjectBase* global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
  GC_InitRoots(global);
  GC_SetAllocGeneration(0);
}

class SequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { SequenceTests_EnsureWorld(); }
};
