#pragma once
// Several test sources share one binary; each CTest entry runs the tests of
// one of them, in the namespaces and with the peers that source expects:
//
//   binary --tests-of=EngineBusTest.cpp [gtest flags...]
//
// Call after ::testing::InitGoogleTest. Takes the option out of argv and sets
// the gtest filter to the tests defined in that source (a --gtest_filter given
// as well narrows them further). Returns false, with the reason on stderr,
// when the option names a source without tests: a misspelt name must not pass
// as an empty run.

namespace kvtest {

bool SelectTestsOfFile(int* argc, char** argv);

// InitGoogleTest, SelectTestsOfFile and RUN_ALL_TESTS.
int RunTests(int* argc, char** argv);

} // namespace kvtest
