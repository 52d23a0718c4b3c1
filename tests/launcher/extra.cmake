# The launcher tests link the launcher game library.
target_link_libraries(test_${_name} PRIVATE launcher_game)
