# Golden images live beside the tests.
target_compile_definitions(test_drawing PRIVATE DRAWING_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/drawing/golden")
