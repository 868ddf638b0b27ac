# The floor of the whole-daemon benchmark's round trips: the least a bridge
# between the agent and the API can do (bench/daemon_bench.py, rttfloor).
add_executable(floor-forwarder ${CMAKE_CURRENT_SOURCE_DIR}/floor_forwarder.cpp)
