# Firmware flash benchmark on loopback (run by hand: <build>/bin/flash_bench [N ...]).
if(TARGET kvsim_core AND TARGET controller_protocol)
  add_executable(flash_bench ${CMAKE_CURRENT_SOURCE_DIR}/flash_bench.cpp)
  target_link_libraries(flash_bench PRIVATE controller_protocol kvsim_core Threads::Threads)
endif()
