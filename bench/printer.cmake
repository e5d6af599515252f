# What asking a queue before lp costs a print (printer/fit_check.hpp), beside lp itself.
if(PELLORA_BUILD_TESTS)
  find_package(benchmark REQUIRED)
  add_executable(queue_check_bench ${CMAKE_CURRENT_LIST_DIR}/queue_check_bench.cpp)
  target_link_libraries(queue_check_bench PRIVATE pellora_test_cups pellora_test_misbehaving
                        pellora_printer pellora_label benchmark::benchmark)
  set_target_properties(queue_check_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
