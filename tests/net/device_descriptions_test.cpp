/*
 * Exercises the memory of what each device was last confirmed to call itself and which other
 * descriptions were proved false of it. Confirming sets the current description, checking one that
 * differs marks it false, and both make later datagrams with that text no news. A separate mark
 * tells whether the confirmed description still has to be recorded. The last test fills both
 * bounds to see what is forgotten.
 */
#include "net/device_descriptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorlin::device_description;
using quorlin::device_descriptions;

const std::string kDevice = std::string(63, 'a') + "1";

TEST(DeviceDescriptions, ADatagramIsNewsUntilTheDeviceConfirmsOrRefutesItAndARenameMakesOldNamesNewsAgain) {
  device_descriptions memory;
  const device_description first{"Linux", "First"}, bank{"Linux", "Your Bank"}, second{"Linux", "Second"};
  EXPECT_TRUE(memory.is_news(kDevice, first));  // nothing known yet

  memory.confirmed(kDevice, first);
  EXPECT_FALSE(memory.is_news(kDevice, first));
  EXPECT_TRUE(memory.is_news(kDevice, bank));
  memory.checked(kDevice, bank);  // the device answered as "First"
  EXPECT_FALSE(memory.is_news(kDevice, bank));

  // The device takes another name, and later its first one back: each is news once more.
  memory.confirmed(kDevice, second);
  // Confirming "Second" dropped the earlier findings, so both the old confirmed name and the
  // refuted one are worth a check again.
  EXPECT_TRUE(memory.is_news(kDevice, first));
  EXPECT_TRUE(memory.is_news(kDevice, bank));
  memory.checked(kDevice, first);
  EXPECT_FALSE(memory.is_news(kDevice, first));
  memory.confirmed(kDevice, first);
  EXPECT_TRUE(memory.is_news(kDevice, second));
  // "First" was refuted while "Second" stood; confirming it overrides that.
  EXPECT_FALSE(memory.is_news(kDevice, first));
}

TEST(DeviceDescriptions, WhatADeviceSaidIsRecordedOnceForEachDescription) {
  device_descriptions memory;
  device_description told;
  EXPECT_FALSE(memory.unrecorded(kDevice, told));
  memory.confirmed(kDevice, {"Linux", "First"});
  ASSERT_TRUE(memory.unrecorded(kDevice, told));
  EXPECT_EQ(told.alias, "First");
  memory.recorded(kDevice);
  EXPECT_FALSE(memory.unrecorded(kDevice, told));
  // Confirming an unchanged description must not undo the recorded mark; only a different one
  // does, as "Second" shows below.
  memory.confirmed(kDevice, {"Linux", "First"});  // the same again
  EXPECT_FALSE(memory.unrecorded(kDevice, told));
  memory.confirmed(kDevice, {"Linux", "Second"});
  EXPECT_TRUE(memory.unrecorded(kDevice, told));
}

TEST(DeviceDescriptions, MemoryIsBoundedAndForgetsTheDeviceConfirmedLongestAgo) {
  device_descriptions memory;
  auto id = [](std::size_t n) {
    const std::string tail = std::to_string(n);
    return std::string(64 - tail.size(), 'e') + tail;
  };
  for (std::size_t n = 0; n < device_descriptions::devices_kept; ++n) memory.confirmed(id(n), {"Linux", "D"});
  // This leaves id(1) as the oldest, so the next new device pushes out id(1) and not id(0). The
  // number 5000 has to lie beyond the loop's ids to count as new.
  memory.confirmed(id(0), {"Linux", "D"});  // confirmed again: now the latest
  memory.confirmed(id(5000), {"Linux", "D"});
  EXPECT_EQ(memory.size(), device_descriptions::devices_kept);
  device_description told;
  EXPECT_TRUE(memory.confirmed_of(id(0), told));
  EXPECT_FALSE(memory.confirmed_of(id(1), told));
  EXPECT_TRUE(memory.confirmed_of(id(5000), told));

  // What was proved false of one device is bounded too, the oldest forgotten first.
  memory.confirmed(id(0), {"Linux", "Real"});
  // The "<=" refutes one description more than is kept, so exactly "False 0" falls out and "False
  // 1" is the oldest left.
  for (std::size_t n = 0; n <= device_descriptions::false_kept; ++n) {
    memory.checked(id(0), {"Linux", "False " + std::to_string(n)});
  }
  EXPECT_TRUE(memory.is_news(id(0), {"Linux", "False 0"}));
  EXPECT_FALSE(memory.is_news(id(0), {"Linux", "False 1"}));
}

}  // namespace
