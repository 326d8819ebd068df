# A long SOAP fault text against the same text read as a result, over HTTPS
# from the server stub of the tests (run by hand: <build>/bin/fault_bench).
if(TARGET kv_soap_test_support)
  add_executable(fault_bench ${CMAKE_CURRENT_LIST_DIR}/fault_bench.cpp)
  target_link_libraries(fault_bench PRIVATE soap_client kv_soap_test_support)
endif()
