// Leaving a group: the bot leaves the chat and forgets it.
#include "bridges/telegram.h"

namespace orim::bridges {

bool Telegram::LeaveGroup(const base::Context& ctx, int64_t chat) {
  if (chat >= 0) return false;
  {
    std::lock_guard lock(mu_);
    if (forum_ && chatID_ && *chatID_ == chat) return false;
  }
  if (!call(ctx, "leaveChat", json::Obj{{"chat_id", chat}}, std::nullopt, false).ok) return false;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = groups_.rows.erase(chat) > 0;
    std::erase(groups_.order, chat);
  }
  if (known) save();
  base::Logf(b.Logf, "{}: left group {}", b.Name, chat);
  return true;
}

}  // namespace orim::bridges
