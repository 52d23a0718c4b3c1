# Event code in these tests is assembled bytecode or a small compiled table.
target_link_libraries(test_objects PRIVATE vmasm)
