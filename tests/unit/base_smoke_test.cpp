/*
 * Shows that the test program builds and an error keeps its text.
 */
#include <gtest/gtest.h>
#include "base/error.h"
TEST(Smoke, Builds) { EXPECT_EQ(vw::Error::New("x").message(), "x"); }
