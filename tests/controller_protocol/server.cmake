# Server import tests: the engine against the HTTPS SOAP stub on 127.0.0.1 of
# the tool namespace, with simulated converters in the device namespaces.
kv_engine_test(test_server_import 2 ServerImportTest.cpp)
target_link_libraries(test_server_import PRIVATE soap_client kv_soap_test_support)
