# The interpreter benchmarks run the programs beside them through the tools'
# runtime; Lua 5.4 runs their twins as the baseline.
target_link_libraries(bench_vm PRIVATE vmasm)
target_compile_definitions(bench_vm PRIVATE VM_BENCH_PROGRAMS="${CMAKE_CURRENT_SOURCE_DIR}/vm/programs")
