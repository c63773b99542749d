// The main road end to end: serve, sign-in over the operator socket, the
// real engine against the fake gateway.
#include <fstream>
#include <sstream>

#include "e2e_fixture.h"

namespace orim::e2e {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(E2ETest, SignInOverTheOperatorSocketKeepsTheRefreshTokenSecret) {
  SignIn();
  const auto issued = kelmo_->IssuedRefresh();
  ASSERT_FALSE(issued.empty());
  StopServer();
  const std::string db = Slurp(data_ + "/orim-agent.db") + Slurp(data_ + "/orim-agent.db-wal");
  for (const auto& token : issued) {
    EXPECT_EQ(db.find(token), std::string::npos) << "a refresh token is stored in the clear";
  }
  StartServer();
  for (const auto& l : server_->Lines()) {
    for (const auto& token : issued) EXPECT_EQ(l.find(token), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace orim::e2e
