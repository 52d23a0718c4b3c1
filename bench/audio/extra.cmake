# The Vorbis encoder makes the benchmark's sound; the fixtures live with the tests.
pkg_check_modules(BENCH_VORBISENC REQUIRED IMPORTED_TARGET vorbisenc vorbis ogg)
target_link_libraries(bench_audio PRIVATE PkgConfig::BENCH_VORBISENC)
target_include_directories(bench_audio PRIVATE ${PROJECT_SOURCE_DIR}/tests)
