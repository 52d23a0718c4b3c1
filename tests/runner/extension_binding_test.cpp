// Binding declared functions to a library's exports: two declarations of one
// export, the argument limits held to every declaration, and the callback
// registration found under a library's own prefixed name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/extension_support.h"
#include "support/build_paths.h"

namespace {

using packer::ExtensionChunkDesc;
using packer::ExtensionFileDesc;
using packer::ExtensionFunctionDesc;
using packer::ExtensionPackageDesc;

// Kind codes of arguments and results; the clash message prints 1 as text and 2 as number.
constexpr int32_t kText = 1;
constexpr int32_t kNumber = 2;

// The script-side name comes from the id, so Declare(1, ...) and Declare(3, ...) can share an
// export yet stay distinct as vdk_fn_1 and vdk_fn_3. The result kind is number for every
// declaration.
ExtensionFunctionDesc Declare(int32_t id, const char* exportName, std::vector<int32_t> args) {
  return ExtensionFunctionDesc{"vdk_fn_" + std::to_string(id), exportName, id, 12, kNumber, std::move(args), {}};
}

class ExtensionBinding : public ExtensionWorld {
 protected:
  void SetUp() override {
    ExtensionWorld::SetUp();
    // Has to be set before LoadFunctions, since the fixture library is looked for in this folder.
    DLL_SetLibraryFolder(RUNNER_FIXTURE_DIR);
  }
  // Puts all functions into one file of one package, in the given order, which matters because the
  // earlier declaration of an export is the one that keeps it. A failed ASSERT here leaves this
  // helper only, not the calling test.
  void LoadFunctions(std::vector<ExtensionFunctionDesc> functions) {
    ExtensionPackageDesc package;
    package.name = "vdk_binding";
    package.files = {ExtensionFileDesc{"vdk_bind_fixture.so", 1, "", "", std::move(functions)}};
    ExtensionChunkDesc desc;
    desc.packages = {package};
    Load(desc);
    ASSERT_TRUE(Extension_LoadLibraries());
  }
  double Call(int32_t id, std::vector<double> numbers) {
    std::vector<RValue> args;
    for (double n : numbers) {
      RValue v{};
      RValue_SetReal(&v, n);
      args.push_back(v);
    }
    RValue result{};
    // Starting from undefined means that a call which writes no number comes back as -1.0, a value
    // no test expects from a working call.
    result.kind = kValueUndefined;
    Extension_CallFunction(nullptr, nullptr, id, static_cast<int32_t>(args.size()), args.data(), &result);
    return result.kind == kValueNumber ? result.real : -1.0;
  }
};

// A second declaration with other kinds used to rewrite the shared record, so
// the first declaration's numbers went out as (null) texts.
TEST_F(ExtensionBinding, EachDeclarationKeepsItsKindsAndAClashIsRefused) {
  LoadFunctions({Declare(1, "vdk_bind_add", {kNumber, kNumber}), Declare(3, "vdk_bind_add", {kNumber, kNumber}),
                 Declare(2, "vdk_bind_add", {kText, kText})});
  // Run with the clashing declaration already loaded, so 2 + 3 = 5 shows that the first one's
  // number kinds survived it.
  EXPECT_EQ(Call(1, {2, 3}), 5.0);
  EXPECT_EQ(Extension_BoundIndex(2), -1);
  EXPECT_TRUE(release_.Has("ERROR :: Extension function vdk_bind_add in \"" + std::string(RUNNER_FIXTURE_DIR) +
                           "/vdk_bind_fixture.so\" is declared as (number, number) -> number and again as "
                           "(text, text) -> number; the second declaration is not bound\n"));
  // The same declaration again shares the record.
  EXPECT_EQ(Extension_BoundIndex(3), Extension_BoundIndex(1));
  EXPECT_EQ(Call(3, {4, 5}), 9.0);
}

TEST_F(ExtensionBinding, ArgumentLimitsHoldForADeclarationOfABoundExport) {
  // Both declarations have five parameters. The first is all numbers and binds; the text in third
  // place makes the second break the limit although its export is already bound.
  LoadFunctions({Declare(1, "vdk_bind_sum5", {kNumber, kNumber, kNumber, kNumber, kNumber}),
                 Declare(2, "vdk_bind_sum5", {kNumber, kNumber, kText, kNumber, kNumber})});
  EXPECT_EQ(Extension_BoundIndex(2), -1);
  EXPECT_TRUE(debug_.Has(
      "ERROR :: Extension function vdk_bind_sum5 has more than 4 parameters and they are not all numbers\n"));
  EXPECT_EQ(Call(1, {1, 2, 3, 4, 5}), 15.0);
}

TEST_F(ExtensionBinding, CallbackRegistrationIsFoundInsideALongerName) {
  LoadFunctions({Declare(1, "vdk_bind_RegisterCallbacks_v2", {kNumber, kNumber, kNumber, kNumber}),
                 Declare(2, "vdk_bind_callbacks_set", {})});
  // No test line calls function 1; the answer 1.0 relies on loading having registered the
  // callbacks through it, despite the prefix and the _v2 suffix.
  EXPECT_EQ(Call(2, {}), 1.0);
}

}  // namespace
