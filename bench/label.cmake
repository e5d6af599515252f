# Label rendering: a warm loop in one process, and the tool a cold process runs.
find_package(benchmark REQUIRED)
add_executable(label_bench ${CMAKE_CURRENT_LIST_DIR}/label_bench.cpp)
target_link_libraries(label_bench PRIVATE pellora_label benchmark::benchmark)
