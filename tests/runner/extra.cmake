# The start-up tests run the real program and make its data files with the
# packer command.
add_dependencies(test_runner MorvathLauncher packer_cmd)
# The binding tests load this library from a folder of its own.
add_library(runner_bind_fixture SHARED ${CMAKE_CURRENT_SOURCE_DIR}/runner/fixture/bind_fixture.cpp)
set_target_properties(runner_bind_fixture PROPERTIES
  PREFIX ""
  OUTPUT_NAME "vdk_bind_fixture"
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/runner_fixture)
add_dependencies(test_runner runner_bind_fixture)
# The lifetime games are assembled with vmasm.
target_link_libraries(test_runner PRIVATE vmasm)
