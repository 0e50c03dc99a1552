// Without a GUI application there are no screens.
#include "UiKit/Screen.h"

#include <gtest/gtest.h>

namespace {

TEST(ScreensWithoutGui, EveryAnswerIsZero) {
  EXPECT_EQ(UiKit::Screen::GetScreenCount(), 0);
  EXPECT_EQ(UiKit::Screen::GetScreenWidth(), 0);
  EXPECT_EQ(UiKit::Screen::GetScreenHeight(), 0);
  EXPECT_EQ(UiKit::Screen::GetLogicalDotsPerInch(), 0.0);
}

}  // namespace
