# The Vorbis encoder makes the compressed fixtures at test time.
pkg_check_modules(VORBISENC REQUIRED IMPORTED_TARGET vorbisenc vorbis ogg)
target_link_libraries(test_audio PRIVATE PkgConfig::VORBISENC)
