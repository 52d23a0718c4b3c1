# The games here are packed from assembler text and run by the real program.
target_link_libraries(test_tools PRIVATE vmasm)
add_dependencies(test_tools MorvathLauncher)
