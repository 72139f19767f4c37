#include <gtest/gtest.h>

#include "board.h"

using namespace std::chrono_literals;

TEST(Smoke, BootsAndSendsBanner) {
  sim::Board board;
  board.power_on();
  board.run_for(100ms);
  EXPECT_EQ(board.sent_text(), "device ON\r\n");
}
