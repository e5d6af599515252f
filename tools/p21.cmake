# The virtual P21 (shared with the tests, which run it in-process over a socketpair) and the
# two tools built on it: the emulator on a Unix socket and the stream decoder.
add_library(pellora_p21_virtual STATIC ${CMAKE_CURRENT_LIST_DIR}/p21_virtual_printer.cpp)
target_include_directories(pellora_p21_virtual PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pellora_p21_virtual PUBLIC pellora_p21 pellora_platform)

add_executable(p21-emulator ${CMAKE_CURRENT_LIST_DIR}/p21_emulator.cpp)
target_link_libraries(p21-emulator PRIVATE pellora_p21_virtual pellora_platform)

add_executable(p21-decode ${CMAKE_CURRENT_LIST_DIR}/p21_decode.cpp)
target_link_libraries(p21-decode PRIVATE pellora_p21 pellora_label pellora_platform)
