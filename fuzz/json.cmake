# The JSON codec: reader, validator, raw compactor and string writer.
corvane_fuzz(json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp LIBS corvane_json)
