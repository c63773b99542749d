// login and logout: the agent's sign-in to the owner's Orim account from a
// terminal. When a server answers on its operator socket, its own account
// manager runs the flow (viaOps); otherwise a manager of this process works
// on the store and the key file directly (direct). A server that holds the
// socket but does not answer is an error, never a reason to go around it.
#include <fmt/format.h>

#include "base/strings.h"
#include "cli/input.h"
#include "cli/ops_client.h"
#include "cli/owner.h"
#include "kelmoauth/manager.h"
#include "kelmoauth/origins.h"
#include "registry/registry.h"

namespace orim::cli {
namespace {

constexpr auto kCallLimit = std::chrono::seconds(60);
constexpr size_t kAnswerCap = 64 << 10;

const char* const kNotSignedIn = "this agent is not signed in with Orim";

Command LoginCommand() {
  Command c;
  c.Name = "login";
  c.Usage = "[config flags]";
  c.Summary = "sign in with your Orim account: open the link, sign in, paste the code here";
  return c;
}

Command LogoutCommand() {
  Command c;
  c.Name = "logout";
  c.Usage = "[config flags]";
  c.Summary = "sign out of Orim: revoke this agent's sign-in and forget it";
  return c;
}

// An error the server answered with, and its status.
inline constexpr ErrorKind kErrOps{"operator socket refused"};
struct opsErr {
  int status = 0;
};

// The five steps of a sign-in, in this process or in the running server.
class signer {
 public:
  virtual ~signer() = default;
  virtual Result<kelmoauth::StartResult> start(const base::Context& ctx) = 0;
  virtual Result<json::Obj> paste(const base::Context& ctx, const std::string& text) = 0;
  virtual Result<json::Obj> confirm(const base::Context& ctx, bool accept) = 0;
  virtual void cancel(const base::Context& ctx) = 0;
  virtual Result<bool> signOut(const base::Context& ctx) = 0;
};

class direct final : public signer {
 public:
  explicit direct(kelmoauth::Manager* m) : m_(m) {}
  Result<kelmoauth::StartResult> start(const base::Context& ctx) override { return m_->Start(ctx, false); }
  Result<json::Obj> paste(const base::Context& ctx, const std::string& text) override { return m_->Paste(ctx, text); }
  Result<json::Obj> confirm(const base::Context& ctx, bool accept) override { return m_->Confirm(ctx, accept); }
  void cancel(const base::Context&) override { m_->Cancel(); }
  Result<bool> signOut(const base::Context& ctx) override { return m_->SignOut(ctx); }

 private:
  kelmoauth::Manager* m_;
};

class viaOps final : public signer {
 public:
  explicit viaOps(std::unique_ptr<mcpsock::Transport> client) : client_(std::move(client)) {}

  Result<json::Value> call(const base::Context& ctx, std::string_view path, const json::Obj& body) {
    outbound::Request req;
    req.Method = "POST";
    req.URL = "http://127.0.0.1" + std::string(path);
    outbound::HeaderSet(req.Header, "Content-Type", "application/json");
    req.Body = json::Marshal(body).value_or("{}");
    auto [cctx, cancel] = ctx.WithTimeout(kCallLimit);
    auto resp = opsCall(cctx, *client_, req, kAnswerCap);
    cancel();
    if (!resp) return resp.error();
    if (resp->Status != 200) {
      Error e(kErrOps, opsRefusal(resp->Status, resp->Body).What());
      e.SetDetail(opsErr{resp->Status});
      return e;
    }
    return json::ParseJSON(resp->Body);
  }

  Result<kelmoauth::StartResult> start(const base::Context& ctx) override {
    json::Value v = TRY(call(ctx, "/kelmo/signin/start", {}));
    kelmoauth::StartResult r;
    if (!v.IsObj() || !v["authorize_url"].IsString()) return Error("unreadable answer from the agent");
    r.AuthorizeURL = std::string(v["authorize_url"].Str());
    r.Mode = std::string(v["mode"].Str());
    r.ExpiresIn = static_cast<int>(v["expires_in"].Int().value_or(0));
    return r;
  }
  Result<json::Obj> paste(const base::Context& ctx, const std::string& text) override {
    return status(TRY(call(ctx, "/kelmo/signin/paste", json::Obj{{"code", text}})));
  }
  Result<json::Obj> confirm(const base::Context& ctx, bool accept) override {
    json::Obj body;
    if (accept) body.Add("accept", true);
    return status(TRY(call(ctx, "/kelmo/signin/confirm", body)));
  }
  // Sent even when the command was interrupted: the server's flow must
  // not stay behind.
  void cancel(const base::Context& ctx) override { (void)call(ctx.WithoutCancel(), "/kelmo/signin/cancel", {}); }
  Result<bool> signOut(const base::Context& ctx) override {
    auto v = call(ctx, "/kelmo/signout", {});
    if (!v) {
      if (const opsErr* e = As<opsErr>(v.error()); e != nullptr && e->status == 409) {
        return Error(kelmoauth::kErrNotSignedIn, kNotSignedIn);
      }
      return v.error();
    }
    return (*v)["revoked"].Bool();
  }

 private:
  static Result<json::Obj> status(const json::Value& v) {
    if (!v.IsObj()) return Error("unreadable answer from the agent");
    return *v.IfObj();
  }
  std::unique_ptr<mcpsock::Transport> client_;
};

// What kelmoSigner gives a command: the signer, where it signs in, and what
// to do on the way out.
struct Signing {
  std::unique_ptr<signer> s;
  std::string place;
  std::function<void()> close;
  int code = 0;
  // The in-process form's own parts.
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  std::unique_ptr<kelmoauth::Manager> m;
};

Signing kelmoSigner(const base::Context& ctx, Env& env, const Command& cmd, const std::vector<std::string>& args) {
  Signing out;
  auto fs = MakeFlagSet(env, cmd);
  ConfigLoader load = ConfigFlags(*fs, env);
  if (!fs->Parse(args)) {
    out.code = 2;
    return out;
  }
  if (!fs->Args().empty()) {
    UsageLine(env, cmd);
    out.code = 2;
    return out;
  }
  auto cfg = LoadRefusing(
      env, load, fmt::format("{} must run as root (it reaches the agent's operator socket or its encryption key)", cmd.Name));
  if (!cfg) {
    out.code = 1;
    return out;
  }
  auto client = opsReachable(ctx, cfg->DataDir);
  if (!client) {
    ErrorLine(env, client.error().What());
    out.code = 1;
    return out;
  }
  if (*client) {
    out.s = std::make_unique<viaOps>(std::move(*client));
    out.place = "the running agent";
    out.close = [] {};
    return out;
  }
  Shared sh = OpenShared(ctx, env, [&]() -> Result<config::Config> { return *cfg; });
  if (sh.Code != 0) {
    out.code = sh.Code;
    return out;
  }
  out.st = std::move(sh.Store);
  out.reg = registry::New(sh.Config, out.st.get());
  out.m = std::make_unique<kelmoauth::Manager>(out.reg.get(), env.Clocks);
  base::LookupEnv lookup = env.LookupEnv;
  out.m->Getenv = [lookup](const std::string& name) -> std::optional<std::string> {
    auto v = lookup ? lookup(name) : base::ProcessEnv(name);
    return v ? v : std::optional<std::string>("");
  };
  std::ostream* err = &env.Err();
  out.m->Logf = [err](std::string_view line) { *err << line << "\n"; };
  out.s = std::make_unique<direct>(out.m.get());
  out.place = "this machine's store (the agent is not running)";
  kelmoauth::Manager* m = out.m.get();
  store::Store* st = out.st.get();
  out.close = [m, st] {
    m->Cancel();
    m->Drain();
    (void)st->Close(base::Context::Background());
  };
  return out;
}

// %v of a JSON value: a text as it is, nothing as <nil>.
std::string V(const json::Value& v) {
  if (v.IsString()) return std::string(v.Str());
  if (v.IsNull()) return "<nil>";
  return json::Marshal(v).value_or("");
}

struct Finally {
  std::function<void()> fn;
  ~Finally() {
    if (fn) fn();
  }
};

int RunLogin(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  Signing sg = kelmoSigner(ctx, env, LoginCommand(), args);
  if (sg.code != 0) return sg.code;
  Finally closing{sg.close};
  auto fail = [&](std::string_view msg) {
    ErrorLine(env, msg);
    return 1;
  };
  auto started = sg.s->start(ctx);
  if (!started) {
    if (Is(started.error(), kErrOps)) return fail(started.error().What());
    return fail(kelmoauth::StartFailure(started.error()).second);
  }
  bool finished = false;
  Finally cancelling{[&] {
    if (!finished) sg.s->cancel(ctx);
  }};
  std::ostream& out = env.Out();
  out << fmt::format(
      "Signing in through {}.\n\nOpen this link, sign in to your Orim account and approve Orim AI:\n\n    {}\n\n",
      sg.place, started->AuthorizeURL);
  out << "Only approve it if you started this sign-in yourself, just now, on your own device.\n";
  out << fmt::format(
      "Then paste the code Orim shows (it looks like code#state). The link works for {} minutes.\n\nCode: ",
      std::max(started->ExpiresIn / 60, 1));
  out.flush();
  LineReader reader(env);
  auto line = reader.ReadLine(ctx);
  if (!line) return fail(line.error().What());
  if (base::TrimSpace(*line).empty()) return fail("no code pasted: run orim-agent login again");
  auto st = sg.s->paste(ctx, *line);
  if (!st) return fail(st.error().What());
  const std::string state(st->Val("state").Str());
  bool yes = false;
  if (state == "confirm") {
    const json::Value& account = st->Val("account");
    out << fmt::format("\nConnected as {} (plan {}). Is this you? [y/N] ", V(account["display"]), V(account["plan"]));
    out.flush();
    auto answer = reader.ReadLine(ctx);
    if (!answer) return fail(answer.error().What());
    const std::string word = base::ToLowerASCII(base::TrimSpace(*answer));
    yes = word == "y" || word == "yes";
  } else if (state == "denied") {
    return fail("the sign-in was denied on Orim");
  } else if (state == "expired") {
    return fail("the code expired or was already used: run orim-agent login again");
  } else {
    return fail(fmt::format("the sign-in failed: {}", V(st->Val("error"))));
  }
  if (auto done = sg.s->confirm(ctx, yes); !done) return fail(done.error().What());
  finished = true;
  if (yes) {
    out << "Signed in. The agent uses this account from its next task.\n";
    return 0;
  }
  out << "Not connected; the sign-in was revoked.\n";
  return 1;
}

int RunLogout(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  Signing sg = kelmoSigner(ctx, env, LogoutCommand(), args);
  if (sg.code != 0) return sg.code;
  Finally closing{sg.close};
  auto revoked = sg.s->signOut(ctx);
  if (!revoked) {
    if (Is(revoked.error(), kelmoauth::kErrNotSignedIn)) {
      env.Out() << "This agent is not signed in with Orim.\n";
      return 0;
    }
    ErrorLine(env, revoked.error().What());
    return 1;
  }
  if (*revoked) {
    env.Out() << "Signed out; the sign-in was revoked on Orim.\n";
  } else {
    env.Out() << "Signed out here. Orim could not be reached to revoke this device: remove it from your Orim account on "
              << kelmoauth::kAccountSite << ".\n";
  }
  return 0;
}

}  // namespace

void RegisterLogin(Registry& r) {
  Command in = LoginCommand();
  in.Run = RunLogin;
  r.Register(std::move(in));
  Command out = LogoutCommand();
  out.Run = RunLogout;
  r.Register(std::move(out));
}

}  // namespace orim::cli
