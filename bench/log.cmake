# The cost of one log line on the descriptors standard error can be.
corvane_bench(log_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp LIBS corvane_log Threads::Threads)
