/*
 * Reads values of the running Mac's kernel, so it checks relations, such as text against number
 * and more than 64 MiB, not fixed figures.
 */
#include "base/sysctl.hpp"

#include <gtest/gtest.h>

TEST(Sysctl, KnownNamesAnswerAndUnknownOnesDoNot) {
  auto mem = stv::sysctlInt64("hw.memsize");
  ASSERT_TRUE(mem);
  EXPECT_GT(*mem, 64LL * 1024 * 1024);
  EXPECT_EQ(stv::sysctlString("hw.memsize"), std::to_string(*mem));
  auto cpu = stv::sysctlString("machdep.cpu.brand_string");
  ASSERT_TRUE(cpu);
  EXPECT_FALSE(cpu->empty());
  EXPECT_FALSE(stv::sysctlString("no.such.value"));
  EXPECT_FALSE(stv::sysctlInt64("hw.model"));
}
