# The launcher benchmarks run the launcher's compiled code and its text kit.
target_link_libraries(bench_${folder} PRIVATE launcher_game)
# The process benchmark starts the real program with its data file.
add_dependencies(bench_${folder} MorvathLauncher launcher_data_file)
target_compile_definitions(bench_${folder} PRIVATE VDK_LAUNCHER_PATH="$<TARGET_FILE:MorvathLauncher>")
# The markup benchmark draws with the launcher's own font on the headless
# device that the tests start through their helper.
target_link_libraries(bench_${folder} PRIVATE launcher_recipe)
target_include_directories(bench_${folder} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
