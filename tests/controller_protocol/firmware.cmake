# Firmware tests: controller image upload, reader tunnel and reader firmware,
# firmware workers. They talk to kvsim's simulated boot loaders inside
# private network namespaces and skip outside them; grouping is pure.
kv_engine_test(test_fw_upload 1 FwUploadTest.cpp)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/RdrUpdateTest.cpp)
  kv_engine_test(test_rdr_update 1 RdrUpdateTest.cpp)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/WorkersFlashTest.cpp)
  kv_engine_test(test_workers_flash 4 WorkersFlashTest.cpp)
endif()
