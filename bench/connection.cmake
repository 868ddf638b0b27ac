# The API connection client: Send throughput (ws, wss) beside bare TCP into the
# same loopback sink, the round trip of a small message, and idle RSS.
corvane_bench(connection_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_bench.cpp
  LIBS corvane_connection corvane_log OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
