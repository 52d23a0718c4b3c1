# Event code in these tests is a small compiled table (the objects tests'
# fixture) or assembled bytecode; the game test runs the real program on a
# packed game.
target_link_libraries(test_physics PRIVATE vmasm)
add_dependencies(test_physics MorvathLauncher)
