# The tools' runtime starts the core the way the interpreter tools do.
target_link_libraries(bench_rollback PRIVATE vmasm)
