# Request latency against a large job history, and a whole print against a bare lp.
find_package(benchmark REQUIRED)
add_executable(service_store_bench ${CMAKE_CURRENT_LIST_DIR}/service_store_bench.cpp)
target_link_libraries(service_store_bench PRIVATE pellora_service pellora_linked_print_port pellora_db SQLite::SQLite3
                      benchmark::benchmark)
set_target_properties(service_store_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

# The print comparison drives the executable with the test helpers and a private scheduler.
if(PELLORA_BUILD_TESTS)
  add_executable(service_print_bench ${CMAKE_CURRENT_LIST_DIR}/service_print_bench.cpp)
  target_link_libraries(service_print_bench PRIVATE pellora_test_host pellora_test_cups
                        pellora_label pellora_protocol nlohmann_json::nlohmann_json
                        benchmark::benchmark)
  set_target_properties(service_print_bench PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

# Every row of the figures we hold ourselves to, each beside its reference in alternating runs;
# bench/side_by_side.sh builds it and prints the table.
if(PELLORA_BUILD_TESTS AND TARGET render-label)
  add_executable(side_by_side ${CMAKE_CURRENT_LIST_DIR}/side_by_side.cpp)
  target_link_libraries(side_by_side PRIVATE pellora_test_host pellora_test_cups pellora_label
                        pellora_protocol nlohmann_json::nlohmann_json)
  target_compile_definitions(side_by_side PRIVATE
    PELLORA_BARE_HOST="$<TARGET_FILE:pellora_bare_host>"
    PELLORA_RENDER_LABEL="$<TARGET_FILE:render-label>")
  add_dependencies(side_by_side pellora pellora-print pellora_bare_host render-label)
  set_target_properties(side_by_side PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

# The window's watch over the print system: a status round with labels waiting, and the idle
# round that must ask the scheduler nothing.
if(PELLORA_BUILD_TESTS)
  add_executable(printer_status_bench ${CMAKE_CURRENT_LIST_DIR}/printer_status_bench.cpp)
  target_link_libraries(printer_status_bench PRIVATE pellora_service pellora_linked_print_port
                        pellora_db pellora_test_cups benchmark::benchmark)
  set_target_properties(printer_status_bench PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
