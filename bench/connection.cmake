# The API connection client: Send throughput (ws, wss) beside bare TCP into the
# same loopback sink, the round trip of a small message, and idle RSS.
corvane_bench(connection_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_bench.cpp
  LIBS corvane_connection corvane_log OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# The TLS module of this build tree, where the build has one.
if(TARGET corvane_tls)
  target_compile_definitions(connection_bench PRIVATE CORVANE_TEST_TLS_MODULE="$<TARGET_FILE:corvane_tls>")
  add_dependencies(connection_bench corvane_tls)
endif()
