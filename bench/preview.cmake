# The setup window's label preview against the warm render it is built on.
if(TARGET pellora_desktop_bridge AND TARGET pellora_label_test_images)
  find_package(benchmark REQUIRED)
  add_executable(preview_bench ${CMAKE_CURRENT_LIST_DIR}/preview_bench.cpp)
  target_link_libraries(preview_bench PRIVATE pellora_desktop_bridge pellora_linked_print_port pellora_label
                        pellora_label_test_images benchmark::benchmark)
endif()
