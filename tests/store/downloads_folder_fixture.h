#pragma once
// A fresh store whose configured downloads folder is a new empty folder of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <stdlib.h>

#include "store/settings.h"
#include "store/store_fixture.h"

namespace store_test {

class DownloadsFolderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    folder = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/downloads-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    quorlin::settings::set_downloads_folder(folder);
    quorlin::platform::clear_recorded_native_events();
  }

  // Where a received file of that name lands.
  std::string at(const std::string& name) const { return folder + "/" + name; }

  std::string folder;
};

}  // namespace store_test
