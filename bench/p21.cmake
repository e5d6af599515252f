# P21: encoding one label file into its stream, and noticing a status reply on arrival.
find_package(benchmark REQUIRED)
add_executable(p21_bench ${CMAKE_CURRENT_LIST_DIR}/p21_bench.cpp)
target_link_libraries(p21_bench PRIVATE pellora_p21 pellora_label benchmark::benchmark)
