#pragma once
// Shared bits of the message-box tests.
#include "MessDlgs.h"

#include <gtest/gtest.h>

namespace dlgtest {

// Every test starts from the unit's default look and leaves it so.
class LookReset : public ::testing::Test {
protected:
    void SetUp() override { MessDlgs::SetDefaultLook(); }
    void TearDown() override { MessDlgs::SetDefaultLook(); }
};

template <class P>
class LookResetP : public ::testing::TestWithParam<P> {
protected:
    void SetUp() override { MessDlgs::SetDefaultLook(); }
    void TearDown() override { MessDlgs::SetDefaultLook(); }
};

}  // namespace dlgtest
