# The end-to-end tests run the real program and a runner built from the same
# main with a small compiled module linked in (one room's events compiled, the
# other's left to the data file's bytecode). Their games are assembled with
# vmasm and packed with the packer.
add_executable(e2e_mixed_runner ${PROJECT_SOURCE_DIR}/src/runner/main.cpp
  ${PROJECT_SOURCE_DIR}/src/runner/lsan_suppressions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/e2e/mixed_module.cpp)
target_link_libraries(e2e_mixed_runner PRIVATE engine)
add_dependencies(test_e2e MorvathLauncher e2e_mixed_runner brisk_launch_ext launcher_data_file)
target_link_libraries(test_e2e PRIVATE vmasm)
