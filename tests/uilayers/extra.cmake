# The packed UI-layer game runs in the real program.
add_dependencies(test_uilayers MorvathLauncher)
target_link_libraries(test_uilayers PRIVATE vmasm)
