# The JSON codec against simdjson on the same agent output lines.
find_package(simdjson CONFIG QUIET)
if(simdjson_FOUND)
  corvane_bench(json_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp
    LIBS corvane_json simdjson::simdjson)
  target_compile_definitions(json_bench PRIVATE CORVANE_HAVE_SIMDJSON=1)
else()
  message(STATUS "simdjson not found: json_bench runs without the comparison")
  corvane_bench(json_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp LIBS corvane_json)
endif()
