#pragma once
// A window whose restore routes are allowed, over storage that keeps versions, with the scripted
// engine standing in for rclone.
#include <fstream>
#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "window_fixture.hpp"

namespace stv::test {

class RestoreWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    enroll();
    allow(true);
    storage.Provider = "Other";
    storage.Bucket = "bkt";
    storage.Prefix = "pc-7";
    storage.AccessKey = "AK";
    storage.SecretKey = "SK";
    storage.Versioned = true;
    giveCreds(storage);
    fake.script("backend", "out \"Enabled\"\n");
  }

  void allow(bool on) {
    arrange([on](State& s) { s.Config.AllowLocalRestore = on; });
  }

  // The engine's last listing (its command first), or nothing.
  std::vector<std::string> lastListing() const {
    auto listings = fake.runsOf("lsjson");
    return listings.empty() ? std::vector<std::string>{} : listings.back();
  }

  // A file in the test's folder holding text.
  std::string fileOf(const std::string& text, const std::string& name) {
    std::ofstream(dir / name) << text;
    return dir / name;
  }

  FakeEngine fake;
  Storage storage;
};

}  // namespace stv::test
