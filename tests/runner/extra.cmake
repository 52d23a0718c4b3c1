# The start-up tests run the real program and make its data files with the
# packer command.
add_dependencies(test_runner MorvathLauncher packer_cmd)
target_compile_definitions(test_runner PRIVATE
  VDK_LAUNCHER_PATH="$<TARGET_FILE:MorvathLauncher>"
  VDK_PACKER_PATH="$<TARGET_FILE:packer_cmd>")
