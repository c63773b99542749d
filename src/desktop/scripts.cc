// The scripts the shell runs in its windows' pages.
#include <string>

#include "desktop/app.h"

namespace orim::desktop {

namespace {

// The web view's message function: the WebKit handler "external".
constexpr const char* kPost = R"JS(
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.external;
  var post = h ? function (s) { try { h.postMessage(s); } catch (e) {} } : function () {};
)JS";

// Needs post from kPost and TOKEN and WIN from MainScript ahead of it, and its last line closes
// the function that MainScript opens. On a page of another origin TOKEN is emptied before the
// first send, so that page's first message reads "orim-agent::loaded". A plain left click on a
// link to the same scheme and host returns before preventDefault and navigates in place; another
// host, a named target, a modifier key or the middle button turns it into an "open" message.
// window.open hands back a stub object, so callers that use close, focus or postMessage on the
// result keep working.
constexpr const char* kMainBody = R"JS(
  var loc = window.location;
  var own = loc.protocol === "orim-app:" && loc.hostname === "localhost";
  // A page of another origin never sees the channel's token in a message.
  if (!own) TOKEN = "";
  if (own) {
    Object.defineProperty(window, "__kelmoAgentWindowToken",
                          {value: WIN, writable: false, enumerable: false, configurable: false});
  }
  function send(verb, url) {
    post("orim-agent:" + TOKEN + ":" + verb + (url === undefined ? "" : ":" + JSON.stringify({url: String(url)})));
  }
  document.documentElement.setAttribute("data-kelmo-desktop", "");
  window.dispatchEvent(new Event("orim-agent:desktop"));
  send("loaded");
  // The page's language, now and whenever the owner switches it.
  function sendLang() {
    post("orim-agent:" + TOKEN + ":lang:" + JSON.stringify({lang: String(document.documentElement.lang || "")}));
  }
  sendLang();
  new MutationObserver(sendLang).observe(document.documentElement, {attributes: true, attributeFilter: ["lang"]});
  window.addEventListener("orim-agent:open-in-browser", function () { send("browser"); });
  window.addEventListener("orim-agent:open-kelmo-link", function (e) {
    if (typeof e.detail === "string") send("link", e.detail);
  });
  window.addEventListener("orim-agent:open-external", function (e) {
    if (typeof e.detail === "string") send("external", e.detail);
  });
  window.open = function (u) {
    var s = (u === undefined || u === null || u === "") ? "about:blank" : String(u);
    var abs;
    try { abs = new URL(s, loc.href).href; } catch (e) { return null; }
    send("open", abs);
    var w = {closed: false, close: function () { w.closed = true; }, focus: function () {}, blur: function () {},
             postMessage: function () {}};
    return w;
  };
  function onClick(e) {
    if (e.defaultPrevented) return;
    if (e.type === "click" && e.button !== 0) return;
    if (e.type === "auxclick" && e.button !== 1) return;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a || a.hasAttribute("download")) return;
    var abs;
    try { abs = new URL(a.getAttribute("href"), loc.href); } catch (x) { return; }
    var t = a.getAttribute("target");
    var fresh = (t && t !== "_self" && t !== "_top" && t !== "_parent") || e.metaKey || e.ctrlKey || e.shiftKey ||
                e.button === 1;
    if (!fresh && abs.protocol === loc.protocol && abs.host === loc.host) return;
    e.preventDefault();
    send("open", abs.href);
  }
  window.addEventListener("click", onClick);
  window.addEventListener("auxclick", onClick);
})();
)JS";

// Posts with an empty token field. On the callback page it compares the title's text every 250 ms
// with the text seen at the start, and posts "done" when the text changes, the element is gone or
// 40 ticks have passed, which is 40 × 250 ms = 10 s. The interval is cleared before the post, so
// "done" goes out once. Without a title element at the start, the first tick already ends the
// wait.
constexpr const char* kChildBody = R"JS(
  post("orim-agent::loaded");
  if (location.pathname === "/api/connectors/oauth/callback") {
    var el = document.getElementById("title");
    var first = el ? el.textContent : null;
    var n = 0;
    var timer = setInterval(function () {
      n++;
      var e = document.getElementById("title");
      if (!e || e.textContent !== first || n >= 40) {
        clearInterval(timer);
        post("orim-agent::done");
      }
    }, 250);
  }
})();
)JS";

}  // namespace

// The pieces join into one function: the opening lines here, then the tokens, kPost and the body
// that closes it. Frames below the top one return at once, and the __kelmoDesktop flag makes a
// second run in the same window do nothing.
std::string App::MainScript() const {
  std::string s = "(function () {\n  if (window.top !== window) return;\n  if (window.__kelmoDesktop) return;\n"
                  "  window.__kelmoDesktop = true;\n";
  // The tokens go into the JavaScript string literals as they are, so they must hold no quote,
  // backslash or line break.
  s += "  var TOKEN = \"" + token_ + "\", WIN = \"" + win_token_ + "\";\n";
  s += kPost;
  s += kMainBody;
  return s;
}

// Puts no token into the script, and has its own run-once flag, separate from the main script's.
std::string App::ChildScript() {
  std::string s = "(function () {\n  if (window.top !== window) return;\n  if (window.__kelmoChild) return;\n"
                  "  window.__kelmoChild = true;\n";
  s += kPost;
  s += kChildBody;
  return s;
}

}  // namespace orim::desktop
