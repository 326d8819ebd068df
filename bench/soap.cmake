# Reading a large GetServerDriversFullInfo answer into the typed objects, against
# pugixml's bare parse; peak memory against the document; registry build time.
add_executable(soap_bench ${CMAKE_CURRENT_LIST_DIR}/soap_bench.cpp)
target_link_libraries(soap_bench PRIVATE soap_client pugixml::pugixml)
