/*
 * Fills fixed message templates with versions, hours and error texts; nothing here keeps state or
 * sends anything. The update loop picks a title and a body and passes both to the Notify hook. A
 * rollback is announced with FailedTitle above RolledBackBody, so that title has to fit both kinds
 * of failure.
 */
#include "selfupdate/notices.h"

#include <fmt/format.h>

namespace orim::selfupdate::notices {

std::string IdleTitle() { return "به‌روزرسانی خودکار منتظر بیکار شدن است"; }

std::string IdleBody(const std::string& version, int64_t hours) {
  return fmt::format("نسخهٔ {} دانلود و بررسی شده، ولی {} ساعت است که همیشه کاری در حال اجراست. هر لحظه که کاری در حال اجرا نباشد نصب می‌شود؛ هیچ کاری را قطع نمی‌کنم.", version, hours) + "\n\n" +
         fmt::format("Version {} is downloaded and verified, but a run has been active for {} hours. It installs "
                     "the first time nothing is running; no run is stopped.",
                     version, hours);
}

std::string FailedTitle(const std::string& version) { return "رفتن به نسخهٔ " + version + " ناموفق بود"; }

std::string FailedBody(const std::string& version, const std::string& current, const std::string& err) {
  // The error text goes into the Persian paragraph alone; the English one names just the two
  // versions.
  return fmt::format("به‌روزرسانی خودکار انجام نشد و نسخهٔ فعلی ({}) همچنان کار می‌کند: {}", current, err) + "\n\n" +
         fmt::format("Moving to {} failed; the current version ({}) keeps running.", version, current);
}

// Takes the new version first, while UpdatedBody takes the old one first. All are plain strings,
// so swapped arguments would still compile.
std::string RolledBackBody(const std::string& to, const std::string& reason, const std::string& from) {
  return fmt::format("نسخهٔ {} درست بالا نیامد ({})، پس به نسخهٔ قبلی ({}) برگشتم و همه‌چیز همچنان کار می‌کند.", to, reason, from) + "\n\n" +
         fmt::format("Moving to {} failed ({}); rolled back to {}.", to, reason, from);
}

std::string UpdatedTitle(const std::string& to) { return "به نسخهٔ " + to + " رفتم"; }

std::string UpdatedBody(const std::string& from, const std::string& to) {
  return fmt::format("اوریم AI خودکار از نسخهٔ {} به {} به‌روز شد و سالم بالا آمد. کارهای نیمه‌کاره ادامه پیدا می‌کنند.", from, to) + "\n\n" +
         fmt::format("Updated automatically from {} to {}; it started healthy.", from, to);
}

}  // namespace orim::selfupdate::notices
