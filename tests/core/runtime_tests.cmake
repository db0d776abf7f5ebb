# Tests of the runtime. Each area is its own program so that the tests that
# fork children do so from a process without extra threads.
function(core_runtime_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vornix_core vornix_test_support GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  gtest_discover_tests(${name} PROPERTIES TIMEOUT 60 LABELS core_runtime DISCOVERY_TIMEOUT 30)
endfunction()

core_runtime_test(core_logger_test ${CMAKE_CURRENT_LIST_DIR}/logger_test.cpp)
core_runtime_test(core_host_startup_test ${CMAKE_CURRENT_LIST_DIR}/host_startup_test.cpp)
core_runtime_test(core_realtime_priority_test ${CMAKE_CURRENT_LIST_DIR}/realtime_priority_test.cpp)
core_runtime_test(core_sample_format_test ${CMAKE_CURRENT_LIST_DIR}/sample_format_test.cpp)
core_runtime_test(core_instance_factory_test ${CMAKE_CURRENT_LIST_DIR}/instance_factory_test.cpp)
core_runtime_test(core_chunk_queue_test ${CMAKE_CURRENT_LIST_DIR}/chunk_queue_test.cpp)
core_runtime_test(core_audio_host_queries_test ${CMAKE_CURRENT_LIST_DIR}/audio_host_queries_test.cpp)
core_runtime_test(core_bounded_line_writer_test ${CMAKE_CURRENT_LIST_DIR}/bounded_line_writer_test.cpp)

# The console log of a real program (the stream processor) while nobody reads
# its standard error.
add_executable(core_stalled_standard_error_test ${CMAKE_CURRENT_LIST_DIR}/stalled_standard_error_test.cpp)
target_link_libraries(core_stalled_standard_error_test PRIVATE vornix_rtp_test_support vornix_test_support
                      GTest::gtest_main)
target_compile_definitions(core_stalled_standard_error_test PRIVATE
  STREAM_PROCESSOR_PATH="$<TARGET_FILE:stream_processor>")
add_dependencies(core_stalled_standard_error_test stream_processor)
gtest_discover_tests(core_stalled_standard_error_test PROPERTIES TIMEOUT 120 LABELS core_runtime DISCOVERY_TIMEOUT 30)

# Closed standard descriptors, in-process and on a real program (web-relay).
core_runtime_test(core_standard_descriptors_test ${CMAKE_CURRENT_LIST_DIR}/standard_descriptors_test.cpp)
target_compile_definitions(core_standard_descriptors_test PRIVATE WEB_RELAY_PROGRAM="$<TARGET_FILE:web_relay>")
add_dependencies(core_standard_descriptors_test web_relay)

# The safe file replacement: its own library, without the runtime.
add_executable(core_file_replacement_test ${CMAKE_CURRENT_LIST_DIR}/file_replacement_test.cpp)
target_link_libraries(core_file_replacement_test PRIVATE vornix_file_replacement vornix_test_support GTest::gtest_main)
target_include_directories(core_file_replacement_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
gtest_discover_tests(core_file_replacement_test PROPERTIES TIMEOUT 60 LABELS core_runtime DISCOVERY_TIMEOUT 30)
