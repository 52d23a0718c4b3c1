# The launcher tests link the launcher game library and its data-file recipe.
target_link_libraries(test_${_name} PRIVATE launcher_game launcher_recipe)
