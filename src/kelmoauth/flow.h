// The sign-in in progress (private to the Manager).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelmoauth/manager.h"

namespace orim::kelmoauth {

struct Manager::Flow {
  std::string state;  // pending, confirm, done, denied, expired, error
  std::string mode;   // paste, loopback
  std::string verifier;
  std::string oauthState;
  std::string redirect;
  std::string authorizeURL;
  Time expires{};
  bool busy = false;
  std::shared_ptr<CallbackListener> ln;
  std::optional<Tokens> tokens;
  std::optional<Account> account;
  std::string err;
  Time confirmBy{};
  std::unique_ptr<Timer> timer;

  void StopTimer() {
    if (timer) timer->Stop();
  }
  void CloseListener() {
    if (ln) {
      ln->Close();
      ln.reset();
    }
  }
};

}  // namespace orim::kelmoauth
