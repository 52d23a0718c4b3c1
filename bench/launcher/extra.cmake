# The launcher benchmarks run the launcher's compiled code and its text kit.
target_link_libraries(bench_${folder} PRIVATE launcher_game)
# The process benchmark starts the real program with its data file.
add_dependencies(bench_${folder} MorvathLauncher launcher_data_file)
target_compile_definitions(bench_${folder} PRIVATE VDK_LAUNCHER_PATH="$<TARGET_FILE:MorvathLauncher>")
