// Loading the fixture library through the package table, binding every export
// shape, the marshalled calls, the runner table the library keeps, the
// diagnosis of files that are not loadable libraries, name variants, and the
// folder rule.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/call.h"
#include "core/exception.h"
#include "core/object.h"
#include "runner/error_report.h"
#include "extensions/extension_support.h"
#include "runner/extension_builtins.h"
#include "support/test_values.h"
#include "support/build_paths.h"

namespace {

using namespace packer;
using namespace testvalues;
namespace fs = std::filesystem;

// Record ids of the fixture's functions.
enum : int32_t {
  // Numbered from 1 in the order listed, so kAdd is 2 and kSkipped is 24. These are the ids stored
  // in the package; calls by compiled id add kExtensionIdBase to them.
  kNone = 1, kAdd, kMixed, kJoin, kPointer, kNullText, kSum16, kFiveText, kMany, kNative, kTableSize,
  kCallbacksMatch, kPrint, kPost, kEncode, kLastText, kMissing, kFiveWithText, kRegister, kStarts, kOnStart,
  kRaise, kPastRaise, kSkipped,
};

// Gives the function one string as both its script name and its export name, so either lookup
// meets the same text. In args and ret, 1 stands for text and 2 for a number, which makes a number
// the default result.
ExtensionFunctionDesc Fn(int32_t id, const char* name, std::vector<int32_t> args, int32_t ret = 2) {
  return ExtensionFunctionDesc{name, name, id, 11, ret, std::move(args), {}};
}

// Builds a two-package chunk, with the game's package at slot 0 and the maker's at slot 1. Tests
// that want the same exports under another library name pass it in.
ExtensionChunkDesc FixturePackage(const std::string& libraryName = "ext_fixture.so") {
  // These sizes sit on the binding limits: sixteen is the largest count accepted and seventeen is
  // one past it. Five numbers pass the rule for more than four parameters.
  std::vector<int32_t> sixteen(16, 2), seventeen(17, 2), five(5, 2);
  // Five parameters with one text among them break the all-numbers rule. The entry reuses the
  // export name fx_many, so that name is refused twice, for two different reasons.
  std::vector<int32_t> fiveWithText = {2, 2, 1, 2, 2};
  // File kind 1 is a library. The start function is also listed below as kOnStart, while fx_on_end
  // has no entry, and the start and end test depends on that difference.
  ExtensionFileDesc lib{libraryName, 1, "fx_on_start", "fx_on_end",
                        {Fn(kNone, "fx_none", {}), Fn(kAdd, "fx_add", {2, 2}), Fn(kMixed, "fx_mixed", {2, 1, 2, 1}),
                         Fn(kJoin, "fx_join", {1, 1, 1, 2}, 1), Fn(kPointer, "fx_pointer_is", {1}),
                         Fn(kNullText, "fx_null_text", {}, 1), Fn(kSum16, "fx_sum16", sixteen),
                         Fn(kFiveText, "fx_five_text", five, 1), Fn(kMany, "fx_many", seventeen),
                         Fn(kNative, "fx_native", {}), Fn(kTableSize, "fx_table_size", {}),
                         Fn(kCallbacksMatch, "fx_callbacks_match", {}), Fn(kPrint, "fx_print_release", {1}),
                         Fn(kPost, "fx_post_from_thread", {2, 2}), Fn(kEncode, "fx_encode", {1, 2}),
                         Fn(kLastText, "fx_last_text", {}, 1), Fn(kMissing, "fx_not_exported", {2}),
                         Fn(kFiveWithText, "fx_many", fiveWithText), Fn(kRegister, "RegisterCallbacks", {2, 2, 2, 2}),
                         Fn(kStarts, "fx_starts", {}), Fn(kOnStart, "fx_on_start", {}),
                         Fn(kRaise, "fx_raise", {1}), Fn(kPastRaise, "fx_past_raise", {})}};
  // File kind 2 is a script. It comes first in the package, so the loader has to step over it to
  // reach the library.
  ExtensionFileDesc script{"helpers.vdk", 2, "", "", {}};
  ExtensionPackageDesc package;
  package.name = "Fixture";
  package.files = {script, lib};
  ExtensionPackageDesc maker;
  maker.tag = "PellamGames";
  maker.name = "Maker";
  maker.files = {{"not_there.so", 1, "", "", {Fn(kSkipped, "fx_none", {})}}};
  ExtensionChunkDesc desc;
  desc.packages = {package, maker};
  return desc;
}

// Fixture for tests that call into the real library. It points the loader at the built fixture and
// wraps the call by id so that a test can write its arguments inline.
class ExtensionLoader : public ExtensionWorld {
 protected:
  // The base set-up clears the library folder, so the folder has to be set after it.
  void SetUp() override {
    ExtensionWorld::SetUp();
    DLL_SetLibraryFolder(EXT_FIXTURE_DIR);
  }
  // Expects the id to be handled, which also holds for a function that failed to bind or was given
  // a wrong count: both answer 0. The arguments are freed here, but a text result belongs to the
  // caller. If the call throws, the frees are skipped and no result comes back, so the test of
  // raised errors calls Extension_CallFunction itself.
  RValue Call(int32_t id, std::vector<RValue> args) {
    RValue result = Undef();
    EXPECT_TRUE(Extension_CallFunction(nullptr, nullptr, id, static_cast<int32_t>(args.size()), args.data(), &result));
    for (RValue& a : args) RValue_Free(&a);
    return result;
  }
  // The order matters: binding walks the package table, so the chunk has to be read into it first.
  void LoadFixture() {
    Load(FixturePackage());
    Extension_LoadLibraries();
  }
};

TEST_F(ExtensionLoader, LibraryLoadsBindsAndReceivesTheTableAndCallbacks) {
  LoadFixture();
  EXPECT_EQ(Call(kTableSize, {}).real, 800.0);
  EXPECT_EQ(Call(kCallbacksMatch, {}).real, 1.0);
  // Record index 0 is valid and -1 means unbound, hence the comparison with 0.
  EXPECT_GE(Extension_BoundIndex(kAdd), 0);
  EXPECT_EQ(Extension_BoundIndex(kSkipped), -1) << "the maker's package is not loaded";
  EXPECT_EQ(Extension_CallKind(kSkipped), kExtCallNone);
  // The script file is skipped, not reported.
  EXPECT_FALSE(release_.Has("helpers.vdk"));
  // fx_native is declared with the same kind and empty parameter list as fx_none, so the package
  // entry alone does not tell the two calling forms apart.
  EXPECT_EQ(DLL_GetFunction(Extension_BoundIndex(kNative))->callingKind, kDllCallNative);
  EXPECT_EQ(DLL_GetFunction(Extension_BoundIndex(kAdd))->callingKind, kDllCallPlain);
}

// An error a library raises through the runner's table never unwinds through
// the library's frames: its routine runs to its end as after a shown error,
// and the error is thrown once the routine has returned.
TEST_F(ExtensionLoader, AnErrorALibraryRaisesIsThrownOnceItsRoutineHasReturned) {
  LoadFixture();
  // The library stays loaded for the life of the process, so its count goes on
  // from whatever earlier tests left.
  const double before = Call(kPastRaise, {}).real;
  ErrorReport_SetVariableTablesLoaded(true);
  // The arguments and the result live outside the try block so that they can still be freed after
  // the throw.
  std::vector<RValue> args = {Str("no")};
  RValue result = Undef();
  // The starting text and the one set in the handler keep three outcomes apart: nothing thrown,
  // something thrown without a message member, and the message itself.
  std::string thrown = "<not thrown>";
  try {
    Extension_CallFunction(nullptr, nullptr, kRaise, 1, args.data(), &result);
  } catch (const QZVDKException& e) {
    // The text is copied into thrown while the exception is still alive, because its value may not
    // be used once the handler ends.
    const RValue* message = e.value.obj != nullptr ? e.value.obj->FindMember("message") : nullptr;
    thrown = message != nullptr ? RValue_GetStringOrEmpty(message) : "<no message>";
  }
  RValue_Free(&args[0]);
  RValue_Free(&result);
  ErrorReport_Reset();
  EXPECT_EQ(thrown, "fixture says no");
  EXPECT_EQ(Call(kPastRaise, {}).real, before + 1.0) << "the routine did not run to its end";
}

TEST_F(ExtensionLoader, TwoPackagesNamingTheSameLibraryShareItsRecords) {
  ExtensionChunkDesc desc = FixturePackage();
  // Slot 0 is the game's package, so the fixture library is now named by two packages in one
  // chunk.
  desc.packages.push_back(desc.packages[0]);
  Load(desc);
  Extension_LoadLibraries();
  // The count taken while two packages name the library. It is compared below with the count for a
  // single package.
  int32_t once = DLL_BoundCount();
  // The second count has to start from nothing; records left from the first load could make the
  // two counts agree for the wrong reason.
  Extension_ResetBindings();
  Load(FixturePackage());
  Extension_LoadLibraries();
  EXPECT_EQ(DLL_BoundCount(), once);
}

TEST_F(ExtensionLoader, ArgumentShapesAndResultKinds) {
  LoadFixture();
  EXPECT_EQ(Call(kNone, {}).real, 42.0);
  // A 32-bit integer is turned into the double the export takes, so 2 + 3 gives 5.0.
  EXPECT_EQ(Call(kAdd, {Num(2), I32(3)}).real, 5.0);
  EXPECT_EQ(Call(kAdd, {Bool(1), I64(7)}).real, 8.0) << "bool arrives as 1.0";
  EXPECT_EQ(Call(kAdd, {Str("9"), Num(1)}).real, 1.0) << "a text given for a number arrives as 0.0";
  // (number, text, number, text): text lengths seen by the export.
  EXPECT_EQ(Call(kMixed, {Num(1), Str("ab"), Num(3), Str("xyz")}).real, 1000 + 3 + 20 + 300);
  // The export answers -1 for a null text and 0 for an empty one, so this sum of 1002 shows that
  // Num(5) arrived as null while "" arrived as a real, empty text.
  EXPECT_EQ(Call(kMixed, {Num(1), Num(5), Num(3), Str("")}).real, 1000 + 3 - 1 + 0) << "a number for a text is null";

  // Three texts and a number reach the export in their declared order, and the number 5 is written
  // without decimals. The returned text is owned by the test, which frees it.
  RValue joined = Call(kJoin, {Str("a b"), Str("c"), Str("d"), Num(5)});
  ASSERT_EQ(joined.kind, static_cast<uint32_t>(kValueString));
  EXPECT_STREQ(RValue_GetStringOrEmpty(&joined), "a b|c|d|5");
  RValue_Free(&joined);

  // A pointer value given for a text parameter is passed on unchanged. The export answers with the
  // address as a double, which is exact because x64 user addresses fit in the 53 bits a double can
  // hold.
  static const char kRaw[] = "raw";
  EXPECT_EQ(Call(kPointer, {Ptr(reinterpret_cast<uintptr_t>(kRaw))}).real,
            static_cast<double>(reinterpret_cast<uintptr_t>(kRaw)));

  // The value still has kind string, so scripts see a text result. The check allows either no
  // string record at all or a record with a null text.
  RValue none = Call(kNullText, {});
  EXPECT_EQ(none.kind, static_cast<uint32_t>(kValueString));
  EXPECT_EQ(none.str == nullptr || none.str->text == nullptr, true) << "a null text is a string without text";
  RValue_Free(&none);

  // Sixteen numbers is the largest call allowed. The expected result is 1 + 4 + 9 and so on up to
  // 256, which is 1496, where a plain sum of the arguments would be 136.
  std::vector<RValue> sixteen;
  double expected = 0;
  for (int i = 1; i <= 16; ++i) {
    sixteen.push_back(Num(i));
    expected += i * i;
  }
  EXPECT_EQ(Call(kSum16, sixteen).real, expected);
  // More than four parameters limits the argument types, not the result: five numbers may still
  // return a text, here 1 + 2 + 3 + 4 + 5 as "15".
  RValue five = Call(kFiveText, {Num(1), Num(2), Num(3), Num(4), Num(5)});
  EXPECT_STREQ(RValue_GetStringOrEmpty(&five), "15");
  RValue_Free(&five);

  // The result is 7 + 10 * 2, the first value plus ten times the count. The function is declared
  // with no parameters yet takes two, so the declared count does not bind the native form.
  EXPECT_EQ(Call(kNative, {Num(7), Str("x")}).real, 27.0) << "native form gets the values and the count";
}

TEST_F(ExtensionLoader, WrongCountsAndUnboundFunctionsAnswerZero) {
  LoadFixture();
  // Three arguments for a function that declares four. The answer is the number 0 even though the
  // declared result is a text, so there is nothing to free.
  RValue r = Call(kJoin, {Str("a"), Str("b"), Str("c")});
  EXPECT_EQ(r.kind, static_cast<uint32_t>(kValueNumber));
  EXPECT_EQ(r.real, 0.0);
  EXPECT_EQ(Call(kMissing, {Num(1)}).real, 0.0);
  // This entry was refused at binding for its 17 parameters, so the call answers 0 without
  // entering the library.
  EXPECT_EQ(Call(kMany, {}).real, 0.0);
  // The line is checked in two pieces because the library's full path, which depends on the build
  // folder, stands between them.
  EXPECT_TRUE(release_.Has("Could not find function \"fx_not_exported\" in \""));
  // The package's code 2 for a number appears here as 0, the same code external_define takes for a
  // number argument.
  EXPECT_TRUE(release_.Has("ext_fixture.so\" with argument types [0].\n"));
  EXPECT_TRUE(debug_.Has("ERROR :: Extension function fx_many has too many parameters (limit 16) - has 17\n"));
  // This line comes from kFiveWithText. kMany has too many parameters, but they are all numbers.
  EXPECT_TRUE(debug_.Has("ERROR :: Extension function fx_many has more than 4 parameters and they are not all numbers\n"));
  // An id outside the tables is not handed to a library.
  RValue untouched = Str("kept");
  // False tells the caller that the id is not an extension's, and the result keeps its old value.
  // A known but unbound id such as kMissing answers true with 0 instead.
  EXPECT_FALSE(Extension_CallFunction(nullptr, nullptr, 9999, 0, nullptr, &untouched));
  EXPECT_STREQ(RValue_GetStringOrEmpty(&untouched), "kept");
  RValue_Free(&untouched);
}

TEST_F(ExtensionLoader, CallsDisabledStopPlainCallsButNotTheNativeForm) {
  LoadFixture();
  // Set after loading, so the functions are already bound and it is the call itself that is
  // stopped. fx_none would otherwise answer 42. The base tear-down switches calls on again.
  Extension_SetCallsDisabled(true);
  EXPECT_EQ(Call(kNone, {}).real, 0.0);
  // One argument of 1 gives 1 + 10 * 1, so the native form still ran.
  EXPECT_EQ(Call(kNative, {Num(1)}).real, 11.0);
}

TEST_F(ExtensionLoader, CompiledCodeReachesFunctionsThroughTheCallById) {
  LoadFixture();
  RValue a = Num(20), b = Num(22);
  // Compiled code passes an array of pointers to its values, not an array of values as
  // Extension_CallFunction takes.
  RValue* args[] = {&a, &b};
  RValue result = Undef();
  Extension_CallById(nullptr, nullptr, result, 2, kExtensionIdBase + kAdd, args);
  EXPECT_EQ(result.real, 42.0);
  int32_t id = -1;
  // Loading also makes the function findable by name, under the offset id that the call above
  // used.
  EXPECT_TRUE(Function_Find("fx_add", &id));
  EXPECT_EQ(id, kExtensionIdBase + kAdd);
}

TEST_F(ExtensionLoader, LibraryKeepsTheTableAndUsesItLater) {
  LoadFixture();
  // The text holds a format mark on purpose: if it were used as the format itself, %d would be
  // replaced and the checks below would not find it.
  Call(kPrint, {Str("%d and more")});
  EXPECT_TRUE(release_.Has("release says %d and more"));
  EXPECT_TRUE(debug_.Has("%d and more")) << "a text given as the argument of %s is written as it is";

  // For "abc" a second argument of 8 is accepted, and 7, tried further down, is refused.
  // fx_last_text then hands back the text the library kept from this call.
  EXPECT_EQ(Call(kEncode, {Str("abc"), Num(8)}).real, 1.0);
  RValue text = Call(kLastText, {});
  EXPECT_STREQ(RValue_GetStringOrEmpty(&text), "YWJj");
  RValue_Free(&text);
  EXPECT_EQ(Call(kEncode, {Str("abc"), Num(7)}).real, 0.0);
}

// These are atomic because RecordPost runs on the library's thread while the test reads them from
// its own. g_mainThread can be plain: it is set before the post and only read during it.
std::atomic<int> g_posts{0};
std::atomic<bool> g_postedOffMain{false};
std::thread::id g_mainThread;
// Stands in for the runner's event service. It counts a post only when both numbers match the
// test's 12 and 70, so swapped or damaged arguments leave the count at 0.
void RecordPost(int32_t map, int32_t event) {
  if (map == 12 && event == 70) g_posts.fetch_add(1);
  g_postedOffMain = std::this_thread::get_id() != g_mainThread;
}

TEST_F(ExtensionLoader, AsyncEventPostedFromTheLibrarysThreadReachesTheService) {
  LoadFixture();
  // Without the service the slot answers neutrally with a line.
  Call(kPost, {Num(12), Num(70)});
  EXPECT_TRUE(debug_.Has("PostAsyncEvent is not available"));
  // Set-up installs an empty set of services, which is why the first call found no service. The
  // tear-down puts the earlier set back.
  ExtensionServices services;
  services.postAsyncEvent = &RecordPost;
  ExtensionInterface_SetServices(services);
  g_mainThread = std::this_thread::get_id();
  g_posts = 0;
  Call(kPost, {Num(12), Num(70)});
  // Read straight after the call with no wait, so the test relies on fx_post_from_thread returning
  // after its thread has posted.
  EXPECT_EQ(g_posts.load(), 1);
  EXPECT_TRUE(g_postedOffMain.load());
}

TEST_F(ExtensionLoader, StartAndEndFunctionsRunAndAMissingOneIsAnError) {
  LoadFixture();
  const double before = Call(kStarts, {}).real;  // the loaded library's count so far
  // The start function is found through its declared entry, kOnStart. One run raises the library's
  // count by one, and the count is compared with its earlier value because the library outlives
  // each test.
  EXPECT_TRUE(Extension_CallInitFunctions());
  EXPECT_EQ(Call(kStarts, {}).real, before + 1.0);
  // fx_on_end is not declared in the package: the end step fails.
  RaisedCapture raised;
  // The capture declared just above has to exist before this call, since it collects the error the
  // end step raises.
  EXPECT_FALSE(Extension_CallFinalFunctions());
  ASSERT_EQ(raised.messages.size(), 1u);
  EXPECT_EQ(raised.messages[0], "Could not locate finalization function fx_on_end");
}

TEST_F(ExtensionLoader, ExternalDefineCallAndFree) {
  RValue result = Undef();
  // The fifth value is the number of parameters and is followed by one type code for each, 0 for a
  // number. Two parameters therefore need 5 + 2 = 7 arguments.
  std::vector<RValue> define = {Str("ext_fixture.so"), Str("fx_add"), Num(0), Num(0), Num(2), Num(0), Num(0)};
  F_ExternalDefine(result, nullptr, nullptr, 7, define.data());
  int32_t id = static_cast<int32_t>(result.real);
  // Ids count from 0, and a failed definition answers -1.
  ASSERT_GE(id, 0);
  // The id comes first, followed by the function's own arguments.
  std::vector<RValue> call = {Num(id), Num(4), Num(5)};
  F_ExternalCall(result, nullptr, nullptr, 3, call.data());
  EXPECT_EQ(result.real, 9.0);
  // The same library and export again: the same record.
  F_ExternalDefine(result, nullptr, nullptr, 7, define.data());
  EXPECT_EQ(result.real, id);

  RaisedCapture raised;
  // One parameter is announced but no type follows, so five arguments are given where six are
  // needed.
  std::vector<RValue> wrong = {Str("ext_fixture.so"), Str("fx_add"), Num(0), Num(0), Num(1)};
  F_ExternalDefine(result, nullptr, nullptr, 5, wrong.data());
  EXPECT_EQ(result.real, -1.0);
  // The count of arguments is right, 5 + 5, but the second type is 1, a text, which is not allowed
  // with more than four parameters.
  std::vector<RValue> tooMany = {Str("ext_fixture.so"), Str("fx_add"), Num(0), Num(0), Num(5),
                                 Num(0), Num(1), Num(0), Num(0), Num(0)};
  F_ExternalDefine(result, nullptr, nullptr, 10, tooMany.data());
  ASSERT_EQ(raised.messages.size(), 2u);
  EXPECT_EQ(raised.messages[0], "Wrong number of arguments to external_define()");
  EXPECT_EQ(raised.messages[1], "DLL functions with more than 4 arguments cannot have string arguments");

  // The library is freed by name, yet the id stays known: calling it answers 0. A negative id,
  // tried below, is not an id at all and answers -1.
  std::vector<RValue> freeArgs = {Str("ext_fixture.so")};
  F_ExternalFree(result, nullptr, nullptr, 1, freeArgs.data());
  F_ExternalCall(result, nullptr, nullptr, 3, call.data());
  EXPECT_EQ(result.real, 0.0) << "a freed library's functions answer 0";
  std::vector<RValue> negative = {Num(-3)};
  F_ExternalCall(result, nullptr, nullptr, 1, negative.data());
  EXPECT_EQ(result.real, -1.0);
  // The other lists, call and negative, hold only numbers and have no texts to release.
  for (auto* list : {&define, &wrong, &tooMany, &freeArgs}) {
    for (RValue& v : *list) RValue_Free(&v);
  }
}

// ---------------------------------------------------------------- files that are not libraries

class LibraryFolder : public ExtensionLoader {
 protected:
  // The process id in the folder name keeps test processes that run side by side out of each
  // other's files. The folder is set last because the parent set-up points the loader at the
  // fixture's folder.
  void SetUp() override {
    ExtensionLoader::SetUp();
    folder_ = fs::temp_directory_path() / ("ext_test_" + std::to_string(getpid()));
    fs::create_directories(folder_);
    DLL_SetLibraryFolder(folder_.string());
  }
  // Removes the files even when the test failed, so the next test in this process starts with an
  // empty folder of the same name.
  void TearDown() override {
    fs::remove_all(folder_);
    ExtensionLoader::TearDown();
  }
  // The stream closes when the function returns, so the whole file is on disk before the loader
  // looks at it.
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(folder_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Pads the given bytes with zeros to 128, which gets past the size check so that the signature
  // and the machine type decide the diagnosis.
  static std::vector<uint8_t> Header(std::vector<uint8_t> head, size_t size = 128) {
    head.resize(size, 0);
    return head;
  }
  fs::path folder_;
};

TEST_F(LibraryFolder, DiagnosisTable) {
  fs::create_directories(folder_ / "adir.so");
  Write("empty.so", {});
  // Forty bytes that are no library either way: the expected answer is about the size, so size is
  // judged before the signature.
  Write("small.so", std::vector<uint8_t>(40, 'x'));
  // The signature is read as a little-endian number, so the bytes of "hell", 68 65 6c 6c, are
  // reported as 0x6c6c6568.
  Write("text.so", Header({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o'}));
  Write("pe.so", Header({'M', 'Z', 0x90, 0}));
  Write("mac.so", Header({0xCF, 0xFA, 0xED, 0xFE}));
  // In an ELF header byte 4 tells 32-bit (1) from 64-bit (2), and the machine type is the 16-bit
  // number at bytes 18 and 19, here 3. The next three files differ in that machine number.
  Write("elf32.so", Header({0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3, 0}));
  Write("arm64.so", Header({0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 183, 0}));
  Write("odd.so", Header({0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 99, 0}));
  // A header with nothing behind it gets an empty diagnosis, because its signature and machine
  // type fit. An empty answer therefore does not mean that the file would load.
  Write("x64.so", Header({0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 62, 0}));
  const struct {
    const char* file;
    const char* diagnosis;
  } cases[] = {
      {"missing.so", "File doesn't exist."},
      {"adir.so", "Path points to a directory, not a file."},
      {"empty.so", "The file is empty."},
      {"small.so", "The file is too small to be a valid library."},
      {"text.so", "The file is not a valid library (expected a 0x464c457f signature, got 0x6c6c6568)."},
      {"pe.so",
       "The file is not a valid library (expected a 0x464c457f signature, got 0x00905a4d). Looks like a Windows "
       "binary (PE)."},
      {"mac.so",
       "The file is not a valid library (expected a 0x464c457f signature, got 0xfeedfacf). Looks like a Mac binary "
       "(DyLib)."},
      {"elf32.so", "Machine type mismatch - library is type 3 (x86/I386, 32-bit), game is type 62 (x64/AMD64)."},
      {"arm64.so", "Machine type mismatch - library is type 183 (ARM64), game is type 62 (x64/AMD64)."},
      {"odd.so", "Possible machine type mismatch - library is type 99 (Unknown), game is type 62 (x64/AMD64)."},
      {"x64.so", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(DLL_Diagnose((folder_ / c.file).c_str()), c.diagnosis);
  }
  // The failure line carries the path, a code, the loader's text and the diagnosis.
  std::string path;
  // The path is filled in even though the load fails, so the caller can name the file in its own
  // message.
  EXPECT_EQ(DLL_Load("pe.so", &path), nullptr);
  EXPECT_EQ(path, (folder_ / "pe.so").string());
  ASSERT_FALSE(release_.lines.empty());
  // Searching backwards from position 0 tests that the line starts with this text. The loader's
  // own wording, which varies between systems, is left out of both checks.
  EXPECT_EQ(release_.lines.back().rfind("dlopen(\"" + path + "\") failed with error code 8 (\"", 0), 0u);
  EXPECT_NE(release_.lines.back().find("\"). The file is not a valid library"), std::string::npos);
}

TEST_F(LibraryFolder, PlatformVariantIsLoadedButRecordsKeepThePlainPath) {
  // The copy differs from the package's name in two ways, the _x64 suffix and the ending .so for
  // .dll, so one load covers both substitutions.
  fs::copy_file(fs::path(EXT_FIXTURE_DIR) / "ext_fixture.so", folder_ / "tools_x64.so");
  Load(FixturePackage("tools.dll"));
  Extension_LoadLibraries();
  EXPECT_EQ(Call(kAdd, {Num(1), Num(2)}).real, 3.0);
  // The record holds the path made from the package's name, although no file called tools.dll
  // exists in the folder.
  EXPECT_EQ(DLL_GetFunction(Extension_BoundIndex(kAdd))->path, (folder_ / "tools.dll").string());
}

TEST_F(LibraryFolder, NamesLeavingTheFolderAreNeverLoaded) {
  fs::create_directories(folder_ / "inner");
  // A copy one level down shows that subfolders are allowed; what counts is whether the path stays
  // below the library folder.
  fs::copy_file(fs::path(EXT_FIXTURE_DIR) / "ext_fixture.so", folder_ / "inner" / "ok.so");
  EXPECT_EQ(DLL_ResolvePath("inner/ok.so"), (folder_ / "inner" / "ok.so").string());
  // The cases are climbing out directly, climbing out after first entering a subfolder, an
  // absolute path, and no name.
  for (const char* bad : {"../ext_fixture.so", "inner/../../x.so", "/tmp/x.so", ""}) {
    SCOPED_TRACE(bad);
    // An empty path is the refusal. It is checked apart from the load because a null from DLL_Load
    // could also mean that the file was not found.
    EXPECT_EQ(DLL_ResolvePath(bad), "");
    std::string path;
    EXPECT_EQ(DLL_Load(bad, &path), nullptr);
  }
  std::string path;
  // A good name still loads after the refusals, so the nulls above came from the names themselves.
  EXPECT_NE(DLL_Load("inner/ok.so", &path), nullptr);
}

TEST_F(LibraryFolder, WallpaperModeLoadsNothing) {
  // This folder holds no ext_fixture.so, so a null alone would prove little. Comparing the whole
  // list of lines shows that the mode stopped the load before any file was tried.
  Extension_SetWallpaperMode(true);
  std::string path;
  EXPECT_EQ(DLL_Load("ext_fixture.so", &path), nullptr);
  EXPECT_EQ(release_.lines, (std::vector<std::string>{"Unable to load DLL ext_fixture.so in Live Wallpaper\n"}));
}

TEST_F(LibraryFolder, PreGraphicsHookCallsTheFirstExistingFile) {
  fs::copy_file(fs::path(EXT_FIXTURE_DIR) / "ext_fixture.so", folder_ / "pre.so");
  // The list is split at each bar. Empty entries and files that are not there are passed over, and
  // the first existing file gets the call with the text as its argument.
  DLL_CallExportFromList("||absent.so|pre.so", "PreGraphicsInitialisation", "argument text");
  // Defines a function of the same library to read back the text the hook received. The new record
  // is the last one, hence the index DLL_BoundCount() - 1 below.
  DLL_Define("pre.so", "fx_last_text", 0, 0, nullptr, true);
  RValue r = Undef();
  Extension_CallDllFunction(nullptr, nullptr, DLL_BoundCount() - 1, 0, nullptr, &r);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&r), "argument text");
  RValue_Free(&r);
  // With no file found the call does not fail hard; it writes one debug line that repeats the list
  // as it was given.
  DLL_CallExportFromList("a.so|b.so", "PreGraphicsInitialisation", "");
  EXPECT_TRUE(debug_.Has("Failed to initialized extension, tried files: a.so|b.so.\n"));
}

}  // namespace
