# The launcher benchmarks run the launcher's compiled code and its text kit.
target_link_libraries(bench_${folder} PRIVATE launcher_game)
