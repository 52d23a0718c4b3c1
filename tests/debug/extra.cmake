# The stepping tests run assembled scripts through the interpreter.
target_link_libraries(test_debug PRIVATE vmasm)
