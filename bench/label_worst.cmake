# The worst logos and codes, each rendered in a fresh process: CPU, wall time, peak memory.
# The inputs are built by the label tests' fixture encoders.
if(TARGET pellora_label_test_images)
  add_executable(label_worst_bench ${CMAKE_CURRENT_LIST_DIR}/label_worst_bench.cpp)
  target_link_libraries(label_worst_bench PRIVATE
    pellora_label pellora_label_test_images pellora_protocol pellora_platform)
  # It draws SVG logos, and the renderer finds its SVG helper beside the running executable,
  # as the installed program does: so it lives beside pellora-svg-raster, not in bench/.
  set_target_properties(label_worst_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
