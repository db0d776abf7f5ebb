# Tests of the instance holder and the library log bridge, in-process against
# the real stand-in library.
add_executable(process_instance_test ${CMAKE_CURRENT_LIST_DIR}/process_instance_test.cpp)
target_link_libraries(process_instance_test PRIVATE
  vornix_instance vornix_linked_library vornix_flush_denormals vornix_test_support GTest::gtest_main)
gtest_discover_tests(process_instance_test PROPERTIES TIMEOUT 30)

add_executable(library_log_bridge_test ${CMAKE_CURRENT_LIST_DIR}/library_log_bridge_test.cpp)
target_link_libraries(library_log_bridge_test PRIVATE
  vornix_instance vornix_linked_library GTest::gtest_main)
gtest_discover_tests(library_log_bridge_test PROPERTIES TIMEOUT 30)
