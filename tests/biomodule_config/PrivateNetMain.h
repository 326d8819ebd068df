#pragma once
// main() of the module test binaries: first into a network namespace of our
// own (so 127.0.0.x:22 and :443 belong to the test peers alone), then tests.
#include "ModulePeers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace kvtest {

inline bool g_privateNet = false;

// Skips the test when the private namespace could not be made.
#define KV_REQUIRE_PRIVATE_NET()                                                   \
    do {                                                                           \
        if (!::kvtest::g_privateNet) GTEST_SKIP() << "needs root (private network namespace)"; \
    } while (0)

inline void EnterTestNetwork() {
    std::string why;
    g_privateNet = EnterPrivateNetwork(&why);
    if (!g_privateNet) std::fprintf(stderr, "module tests: %s; peer tests are skipped\n", why.c_str());
    // Nothing of the tests may read or write the user's own stores.
    static TempDir home;
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    unsetenv("KORVESTA_MODULE_ROOT_PASSWORD");
    unsetenv("KORVESTA_VIDEO_INSTRUCTION_URL");
}

} // namespace kvtest
