# The rollback tests run instances through the objects fixture's compiled table.
target_link_libraries(test_rollback PRIVATE vmasm)
