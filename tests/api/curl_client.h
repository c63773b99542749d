// A small libcurl client for the tests that talk to a real listener on the
// loopback address: one request, the whole answer (status, headers in
// order, body as sent, never decompressed).
#pragma once

#include <curl/curl.h>
#include <strings.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orim::api::testing {

struct CurlAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first value of the header (case-blind name), "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return "";
  }
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) out.push_back(v);
    }
    return out;
  }
};

// Sends method target (with the body when it is not empty, as JSON unless
// a Content-Type is among the headers) to 127.0.0.1:port.
inline CurlAnswer Curl(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::vector<std::string>& headers = {}) {
  CurlAnswer a;
  CURL* c = curl_easy_init();
  if (c == nullptr) return a;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  bool typed = false;
  for (const std::string& h : headers) {
    list = curl_slist_append(list, h.c_str());
    if (strncasecmp(h.c_str(), "content-type:", 13) == 0) typed = true;
  }
  if (!body.empty()) {
    if (!typed) list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_write_callback body_fn = [](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, body_fn);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  curl_write_callback header_fn = [](char* p, size_t s, size_t n, void* u) {
    std::string line(p, s * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto* hs = static_cast<std::vector<std::pair<std::string, std::string>>*>(u);
    if (line.starts_with("HTTP/")) {
      hs->clear();
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      hs->emplace_back(line.substr(0, colon), line.substr(v));
    }
    return s * n;
  };
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_fn);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

}  // namespace orim::api::testing
