/*
 * Test entry point that moves into a private network namespace before Google Test starts, then
 * runs every registered test.
 */
#include "PrivateNetMain.h"

int main(int argc, char** argv) {
    kvtest::EnterTestNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
