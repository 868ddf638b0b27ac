# Line delivery from a child to a no-op handler, beside a plain read() of the
# same child's output. Uses fake-pi (tests/fakes) as the load generator.
corvane_bench(agent_bench SOURCES agent_bench.cpp LIBS corvane_agent corvane_log corvane_sync)
if(TARGET fake-pi)
  add_dependencies(agent_bench fake-pi)
endif()
