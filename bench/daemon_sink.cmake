# The API stand-in of the whole-daemon benchmark (bench/daemon_bench.py).
add_executable(daemon-sink ${CMAKE_CURRENT_SOURCE_DIR}/daemon_sink.cpp)
find_package(ZLIB REQUIRED)
target_link_libraries(daemon-sink PRIVATE OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
