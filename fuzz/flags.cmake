# The option parser.
corvane_fuzz(flags SOURCES ${CMAKE_CURRENT_LIST_DIR}/flags_fuzz.cpp LIBS corvane_flags)
