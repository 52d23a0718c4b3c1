# Golden images live beside the tests.
target_compile_definitions(test_gfx PRIVATE GFX_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/gfx/golden")
