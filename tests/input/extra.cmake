# The dispatch tests reuse the objects tests' compiled-game fixture.
target_link_libraries(test_input PRIVATE vmasm)
