// The engine exception, its struct, the top-level handler and the report sink.
#include "core/exception.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/array.h"
#include "core/error.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/number_format.h"
#include "core/object.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "base/game_state.h"

namespace {

std::atomic<UnhandledHandlerCall> g_handlerCall{nullptr};

// A new array value holding a string copy of each text.
void MakeStringArray(RValue* out, const char* const* texts, int32_t count) {
  RefCountedArray* array = Array_Create();
  if (count > 0) {
    array->items = static_cast<RValue*>(MEM_ALLOC(static_cast<size_t>(count) * sizeof(RValue), true));
    if (array->items != nullptr) {
      array->length = array->capacity = count;
      for (int32_t i = 0; i < count; ++i) RValue_CreateString(&array->items[i], texts[i]);
    }
  }
  out->arr = array;
  out->flags = 0;
  out->kind = kValueArray;
}

// The text of a thrown value that is not the exception struct, as the object
// runtime's string conversion gives it: numbers in their shortest form.
void AppendThrownText(const RValue* value, TErrStreamConsole* out) {
  char number[32 + kNumberFormatSlack];
  switch (RValue_GetKind(value)) {
    case kValueNumber:
      if (value->real == 0.0) {
        out->Output("0");  // also for -0
      } else {
        Number_FormatShortest(number, value->real, 0, sizeof number);
        out->Output("%s", number);
      }
      return;
    case kValueInt32: out->Output("%d", value->i32); return;
    case kValueInt64: out->Output("%lld", static_cast<long long>(value->i64)); return;
    case kValueRef: out->Output("%d", static_cast<int32_t>(value->i64 & 0xFFFFFFFF)); return;
    case kValueString: out->Output("%s", RValue_GetStringOrEmpty(value)); return;
    case kValueUndefined: out->Output("undefined"); return;
    case kValueNull: out->Output("null"); return;
    case kValueBool: out->Output("%s", value->real != 0.0 ? "true" : "false"); return;
    case kValueUnset: out->Output("[[unknown]]"); return;  // no value to convert
    default: {
      // Structs, arrays, pointers and the rest: the value's own text.
      TextBuilder text;
      RValue_AppendText(value, &text);
      out->Output("%s", text.Text());
      return;
    }
  }
}

bool IsExceptionStruct(const RValue* value) {
  return RValue_GetKind(value) == kValueStruct && value->obj != nullptr && value->obj->className != nullptr &&
         std::strcmp(value->obj->className, kExceptionClassName) == 0;
}

}  // namespace

RValue g_UnhandledExceptionHandler = RValue_Undefined();

// ---------------------------------------------------------------------------
// The exception
// ---------------------------------------------------------------------------

QZVDKException::QZVDKException(const RValue& thrown) { RValue_CopyConstruct(&value, &thrown); }

QZVDKException::QZVDKException(const QZVDKException& other) { RValue_CopyConstruct(&value, &other.value); }

QZVDKException::~QZVDKException() {
  RValue_Free(&value);
  value.kind = kValueUndefined;
}

void Exception_MakeStruct(RValue* result, const char* message, const char* longMessage, const char* script,
                          int32_t line, const char* const* stackLines, int32_t count) {
  const ObjectRuntimeHooks& hooks = Object_GetRuntimeHooks();

  QZObjectBase* prototype = QZObjectBase::Alloc(1, kValueUnset, kObjKindEngineStruct);
  prototype->flags |= kObjFlagExtensible;
  prototype->className = kExceptionPrototypeClassName;
  prototype->getPropertyHook = hooks.getProperty;
  // The native "toString" is the object runtime's default struct text; it comes
  // with method values, and until then the prototype has none.
  if (hooks.makeStructToString != nullptr) {
    RValue function = RValue_Undefined();
    hooks.makeStructToString(&function);
    prototype->AddRValue("toString", &function, kMemberAttrEngine);
    RValue_FreeIfCounted(&function);
  }

  constexpr uint32_t kMemberCount = 5;
  QZObjectBase* object = QZObjectBase::Alloc(kMemberCount, kValueUnset, kObjKindStruct);
  object->flags |= kObjFlagExtensible;
  object->className = kExceptionClassName;
  object->getPropertyHook = hooks.getProperty;
  object->deletePropertyHook = hooks.deleteProperty;
  object->definePropertyHook = hooks.defineProperty;
  object->prototype = prototype;
  GC_WriteBarrier(object, prototype);

  object->AddString("message", message != nullptr ? message : String_Empty);
  object->AddString("longMessage", longMessage != nullptr ? longMessage : String_Empty);
  object->AddString("script", script != nullptr ? script : String_Empty);
  object->AddReal("line", line);
  RValue stack;
  MakeStringArray(&stack, stackLines, count);
  object->AddRValue("stacktrace", &stack);
  RValue_Free(&stack);

  result->obj = object;
  result->flags = 0;
  result->kind = kValueStruct;
}

// ---------------------------------------------------------------------------
// Unhandled exceptions
// ---------------------------------------------------------------------------

void Exception_SetHandlerCall(UnhandledHandlerCall call) { g_handlerCall.store(call); }

void Exception_ComposeReport(const RValue* thrown, TErrStreamConsole* out) {
  if (!IsExceptionStruct(thrown)) {
    AppendThrownText(thrown, out);
    out->Output("\n");
    return;
  }
  char frame[kExceptionFrameWidth + 1];
  std::memset(frame, '#', kExceptionFrameWidth);
  frame[kExceptionFrameWidth] = '\0';
  const QZObjectBase* object = thrown->obj;
  const RValue* longMessage = object->FindMember("longMessage");
  out->Output("%s\n", frame);
  out->Output("%s", longMessage != nullptr ? RValue_GetStringOrEmpty(longMessage) : String_Empty);
  out->Output("%s\n", frame);
  const RValue* stack = object->FindMember("stacktrace");
  if (stack != nullptr && RValue_GetKind(stack) == kValueArray && stack->arr != nullptr) {
    const RefCountedArray* array = stack->arr;
    for (int32_t i = 0; i < array->length && array->items != nullptr; ++i) {
      out->Output("%s\n", RValue_GetStringOrEmpty(&array->items[i]));
    }
  }
}

namespace {

// The end of the process after an error no script caught: the game's end
// sequence, then the exit without static destructors (worker threads may
// still be running).
[[noreturn]] void EndAfterUncaught(int32_t exitCode) {
  g_RunnerExitCode.store(exitCode);
  try {
    Runner_RunGameEndSequence();
  } catch (...) {
    // The process ends either way.
  }
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

}  // namespace

void Exception_OutOfMemory() {
  try {
    Error_ShowText("Memory allocation failed\n", true);
  } catch (...) {
    // Still no memory to report with: the process ends all the same.
  }
  EndAfterUncaught(1);
}

void Exception_Unhandled(const RValue* thrown) {
  int32_t exitCode = 1;
  UnhandledHandlerCall call = g_handlerCall.load();
  RValue result;
  RValue_FromReal(&result, 1.0);
  result.flags = 0;
  RValue argument;
  RValue_CopyConstruct(&argument, thrown);
  bool called = false;
  if (call != nullptr) {
    // A handler that throws in turn has no one left to catch it: its exception
    // is dropped and the result is taken as it stands.
    try {
      called = call(&g_UnhandledExceptionHandler, &argument, &result);
    } catch (...) {
      called = true;
    }
  }
  if (called) {
    Error_SetSuppressed(true);
    exitCode = RValue_ToInt32(&result);
  } else {
    TErrStreamConsole report;
    Exception_ComposeReport(thrown, &report);
    Error_ShowText(report.GetText(), true);
  }
  RValue_Free(&result);
  RValue_Free(&argument);

  EndAfterUncaught(exitCode);
}

// ---------------------------------------------------------------------------
// Report text sink
// ---------------------------------------------------------------------------

TErrStreamConsole::~TErrStreamConsole() { MEM_FREE(m_text); }

void TErrStreamConsole::Output(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendV(format, args);
  va_end(args);
}

const char* TErrStreamConsole::Append(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* appended = AppendV(format, args);
  va_end(args);
  return appended;
}

const char* TErrStreamConsole::AppendV(const char* format, va_list args) {
  char text[kOutputBytes];
  String_VSnprintf(text, sizeof text, format, args);
  const int32_t n = static_cast<int32_t>(std::strlen(text));
  if (m_length + n + 2 >= m_capacity) {
    if (m_capacity > INT32_MAX - n - kGrowthSlack) return nullptr;  // the text would outgrow int32
    const int32_t grown = m_capacity + n + kGrowthSlack;
    if (m_text != nullptr) {
      char* moved = static_cast<char*>(MEM_REALLOC(m_text, static_cast<size_t>(grown), true));
      if (moved == nullptr) return nullptr;
      m_text = moved;
    }
    m_capacity = grown;
  }
  if (m_text == nullptr) {
    m_text = static_cast<char*>(MEM_ALLOC(static_cast<size_t>(m_capacity), true));
    if (m_text == nullptr) return nullptr;
  }
  char* start = m_text + m_length;
  std::memcpy(start, text, static_cast<size_t>(n) + 1);
  m_length += n;
  return start;
}
