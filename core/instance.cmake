# The instance holder and the library log bridge. vornix_instance calls the
# library only through a LibraryFunctions table, so it serves programs that link
# the library (vornix_linked_library) and the one that opens it at run time.
add_library(vornix_instance STATIC
  ${CMAKE_CURRENT_LIST_DIR}/library_functions.h
  ${CMAKE_CURRENT_LIST_DIR}/library_log_bridge.h
  ${CMAKE_CURRENT_LIST_DIR}/library_log_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_instance.h
  ${CMAKE_CURRENT_LIST_DIR}/process_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linked_library.h)
target_include_directories(vornix_instance PUBLIC
  ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/processing_library/include)
target_link_libraries(vornix_instance PUBLIC Threads::Threads)

# The table of the functions linked at build time.
add_library(vornix_linked_library STATIC ${CMAKE_CURRENT_LIST_DIR}/linked_library.cpp)
target_link_libraries(vornix_linked_library PUBLIC vornix_instance tolvex_vornix)

# Every program links this object: denormals are flushed before main runs.
add_library(vornix_flush_denormals OBJECT ${CMAKE_CURRENT_LIST_DIR}/flush_denormals.cpp)

# Every program calls it first: closed standard descriptors get /dev/null.
add_library(vornix_standard_descriptors STATIC
  ${CMAKE_CURRENT_LIST_DIR}/standard_descriptors.h
  ${CMAKE_CURRENT_LIST_DIR}/standard_descriptors.cpp)
target_include_directories(vornix_standard_descriptors PUBLIC ${PROJECT_SOURCE_DIR})

# Standard error that never holds up the caller, and the escaping of logged
# text: the log sinks and the pipe processors' plain lines both use them.
add_library(vornix_log_output STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bounded_line_writer.h
  ${CMAKE_CURRENT_LIST_DIR}/bounded_line_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_text_escape.h
  ${CMAKE_CURRENT_LIST_DIR}/log_text_escape.cpp)
target_include_directories(vornix_log_output PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vornix_log_output PUBLIC Threads::Threads)
