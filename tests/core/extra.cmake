# The interpreter's tests assemble their programs with vmasm.
target_link_libraries(test_core PRIVATE vmasm)
