# The worst logos and codes, each rendered in a fresh process: CPU, wall time, peak memory.
# The inputs are built by the label tests' fixture encoders.
if(TARGET pellora_label_test_images)
  add_executable(label_worst_bench ${CMAKE_CURRENT_LIST_DIR}/label_worst_bench.cpp)
  target_link_libraries(label_worst_bench PRIVATE
    pellora_label pellora_label_test_images pellora_protocol pellora_platform)
  if(TARGET pellora-svg-raster)
    # It draws SVG logos, and the renderer finds its SVG helper beside the running executable,
    # as the installed program does: a copy goes beside it, as for the test programs.
    add_dependencies(label_worst_bench pellora-svg-raster)
    add_custom_command(TARGET label_worst_bench POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:pellora-svg-raster>
              $<TARGET_FILE_DIR:label_worst_bench>/)
  endif()
endif()
