# The interpreter's tests assemble their programs with vmasm.
target_link_libraries(test_core PRIVATE vmasm)
target_compile_definitions(test_core PRIVATE VMASM_README="${PROJECT_SOURCE_DIR}/tools/vmasm/README.md")
