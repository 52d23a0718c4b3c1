# The download benchmark runs the tests' local file host (tests/support/host_process.h).
target_include_directories(bench_io PRIVATE ${PROJECT_SOURCE_DIR}/tests)
