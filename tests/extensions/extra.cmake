# Fixture libraries of the extension tests, built beside the test binary (the
# folder the extension loader reads libraries from), and the shell-launch
# library's fixture program and recording xdg-open.
add_library(ext_fixture SHARED ${CMAKE_CURRENT_SOURCE_DIR}/extensions/fixture/ext_fixture.cpp)
target_include_directories(ext_fixture PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_target_properties(ext_fixture PROPERTIES
  PREFIX ""
  OUTPUT_NAME "ext_fixture"
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:test_extensions>)
add_executable(launch_target ${CMAKE_CURRENT_SOURCE_DIR}/extensions/fixture/launch_target.cpp)
add_dependencies(test_extensions ext_fixture launch_target brisk_launch_ext)
