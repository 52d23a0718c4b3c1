# The live-room tests start the runtime the way the objects tests do.
target_link_libraries(test_rooms PRIVATE vmasm)
