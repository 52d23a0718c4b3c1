// Fuzzes node descriptions: the input is JSON text; whatever it parses to is
// applied to a fresh node, laid out, written back and applied again.
#include <string>

#include "core/error.h"
#include "io/json.h"
#include "support/fuzz_collector.h"
#include "uilayers/flex_description.h"
#include "uilayers/flex_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCollector_Start();
  Error_SetSuppressed(true);
  if (size > (1u << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  RValue value{};
  std::string error;
  if (Json_TextToRValue(&value, text.c_str(), &error)) {
    flex::Node* node = FlexNode_Create(nullptr);
    FlexNode_FromStruct(node, &value);
    FlexPanel_CalculateLayout(node, 320, flex::kUndefined, flex::kLTR);
    RValue written{};
    FlexNode_ToStruct(node, &written);
    flex::Node* again = FlexNode_Create(nullptr);
    FlexNode_FromStruct(again, &written);
    RValue_Free(&written);
  }
  RValue_Free(&value);
  FlexPanel_Shutdown();
  // The structs made here belong to the collector.
  FuzzCollector_Sweep();
  return 0;
}
