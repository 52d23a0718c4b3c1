# Event code in these tests is a small compiled table (the objects tests' fixture).
target_link_libraries(test_physics PRIVATE vmasm)
