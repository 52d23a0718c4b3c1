# Playback tests drive game instances through the objects test fixture, whose
# event routines come from a small compiled table.
target_link_libraries(test_sequences PRIVATE vmasm)
# The packed sequence game runs in the real program.
add_dependencies(test_sequences MorvathLauncher)
