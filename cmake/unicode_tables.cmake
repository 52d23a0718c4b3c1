# Generated Unicode tables: the general-category table behind the number-space
# character class is made at build time from the Unicode character database
# (Debian's unicode-data, installed by scripts/setup.sh) and compiled into engine.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ENGINE_UNICODE_DATA "/usr/share/unicode/UnicodeData.txt" CACHE FILEPATH
  "UnicodeData.txt that the Unicode category table is generated from")
if(NOT EXISTS "${ENGINE_UNICODE_DATA}")
  message(FATAL_ERROR "${ENGINE_UNICODE_DATA} not found: run scripts/setup.sh "
    "(package unicode-data) or set ENGINE_UNICODE_DATA")
endif()

set(_unicode_generator ${PROJECT_SOURCE_DIR}/tools/unicode/gen_categories.py)
set(_unicode_categories ${CMAKE_CURRENT_BINARY_DIR}/unicode_categories.cpp)
add_custom_command(
  OUTPUT ${_unicode_categories}
  COMMAND Python3::Interpreter ${_unicode_generator} ${ENGINE_UNICODE_DATA} ${_unicode_categories}
  DEPENDS ${_unicode_generator} ${ENGINE_UNICODE_DATA}
  COMMENT "Generating the Unicode category table"
  VERBATIM)
# The engine target is declared in another folder, which does not see this
# folder's custom commands; a target here runs the generator before it builds.
add_custom_target(engine_unicode_tables DEPENDS ${_unicode_categories})
add_dependencies(engine engine_unicode_tables)
target_sources(engine PRIVATE ${_unicode_categories})
