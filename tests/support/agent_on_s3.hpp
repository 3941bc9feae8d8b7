#pragma once
// An agent that runs the real engine against a fresh s3rver (keeping versions or not) and holds its
// credentials as a poll answer brings them; there is no management server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "agent/agent.hpp"
#include "s3_server.hpp"
#include "temp_dir.hpp"

namespace stv::test {

template <S3Server::Versions Kept>
class AgentOnS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    // rclone's S3 backend fails on every command when this is set.
    ::unsetenv("AWS_CA_BUNDLE");
    ::setenv("STV_ENGINE", "rclone", 1);
    AgentOptions options{readSettings(), {}, {}};  // STV_ENGINE names the engine
    options.settings.dataDir = data.path();
    options.settings.server = "http://127.0.0.1:1";
    auto [a, err] = New(options);
    ASSERT_FALSE(err) << err.message();
    agent = std::move(a);
    s = s3.storage("pc-1");
    giveCreds();
  }
  void TearDown() override { ::unsetenv("STV_ENGINE"); }

  void giveCreds() {
    PollResp answer;
    answer.Storage = s;
    ASSERT_TRUE(agent->parts().link().applyAnswer(answer, agent->parts().link().identity()));
  }

  S3Server s3{"stv-test", Kept};
  TempDir data, src;
  std::unique_ptr<Agent> agent;
  Storage s;
};

}  // namespace stv::test
