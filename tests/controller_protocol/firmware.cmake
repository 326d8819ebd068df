# Firmware tests: controller image upload, reader tunnel and reader firmware,
# firmware workers. They talk to kvsim's simulated boot loaders inside
# private network namespaces and skip outside them; grouping is pure.
kv_engine_test(test_fw_upload 1 test_fw_upload.cpp)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_rdr_update.cpp)
  kv_engine_test(test_rdr_update 1 test_rdr_update.cpp)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_workers_flash.cpp)
  kv_engine_test(test_workers_flash 4 test_workers_flash.cpp)
endif()
