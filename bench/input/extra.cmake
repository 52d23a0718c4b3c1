# The video benchmarks make their clip with the test fixtures' helpers.
target_include_directories(bench_input PRIVATE ${PROJECT_SOURCE_DIR}/tests)
