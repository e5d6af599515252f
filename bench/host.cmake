# Native host cold start against a bare host; bench/host_start.sh runs both under hyperfine.
add_executable(pellora_bare_host ${CMAKE_CURRENT_LIST_DIR}/host_bare.cpp)
target_link_libraries(pellora_bare_host PRIVATE SQLite::SQLite3)
