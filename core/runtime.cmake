# The core runtime shared by the host programs: logging, start-up and stop,
# real-time priority, instance configuration and factory, sample formats, and
# the audio host with its chunk queue and JSON queries.
add_library(vornix_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/log_level.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_line_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_log_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_log_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sample_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_host_queries.cpp)
target_include_directories(vornix_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vornix_core PUBLIC vornix_instance vornix_linked_library vornix_standard_descriptors vornix_log_output tolvex_vornix
                                         Threads::Threads)
