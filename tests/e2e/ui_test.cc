// The web UI on the main road: a message typed into the chat page in
// chromium reaches the real engine through the gateway fake, and the
// engine's answer renders in the page. The page is driven by
// ui/tests/browser/realengine.mjs; without node, chromium or the UI's
// packages the test skips and says why.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "e2e_fixture.h"

namespace orim::e2e {
namespace {

class UIE2E : public E2ETest {
 protected:
  UIE2E() {
    script_ = R"([{"when": "سلام from the page", "text": "Hello **from the engine**, owner."}])";
    if (std::filesystem::exists(ORIM_UI_DIST_DIR "/index.html")) extra_env_ = {"ORIM_AGENT_UI_DIR=" ORIM_UI_DIST_DIR};
  }
};

TEST_F(UIE2E, AMessageTypedInTheChatPageReachesTheEngineAndItsAnswerRenders) {
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no node";
  SignIn();
  const std::string cmd = "/usr/bin/node '" ORIM_SOURCE_DIR "/ui/tests/browser/realengine.mjs' 'http://127.0.0.1:" +
                          std::to_string(instance_.APIPort) + "' 'سلام from the page' 'Hello from the engine, owner.' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out << ::testing::PrintToString(server_->Lines());
  // The turn the page sent is the one the gateway saw.
  bool asked = false;
  for (const auto& call : gateway_->MessageCalls()) {
    auto text = json::Marshal(call);
    asked = asked || (text && text->find("from the page") != std::string::npos);
  }
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace orim::e2e
