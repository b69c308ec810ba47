/*
 * Plays the user's browser for an OAuth login. It fetches the authorization URL, follows a 302
 * once to the callback on the redirect URI, and returns one line per response: "name status
 * content-type|body", or "name failed" when no response came. It can swap the state in the
 * callback's query. It can also probe the callback first with the iss removed, with a POST, at the
 * root path and with a trailing slash.
 */
#include "fake_browser.hpp"

#include <httplib.h>

namespace pellarin::fakes {
namespace {

struct Target {
  std::string origin;  // "http://127.0.0.1:4000"
  std::string path;    // "/oauth/callback"
  std::string query;   // without "?", "" when none
};

std::optional<Target> split(const std::string& url) {
  if (!url.starts_with("http://")) return std::nullopt;
  const auto slash = url.find('/', 7);
  Target target;
  target.origin = url.substr(0, slash);
  const std::string rest = slash == std::string::npos ? "/" : url.substr(slash);
  const auto mark = rest.find('?');
  target.path = rest.substr(0, mark);
  if (mark != std::string::npos) target.query = rest.substr(mark + 1);
  return target;
}

std::string with_query(const std::string& path, const std::string& query) {
  return query.empty() ? path : path + "?" + query;
}

// The query without the pairs named `name`, or with their value replaced.
std::string edit_query(const std::string& query, const std::string& name, const std::optional<std::string>& value) {
  std::string out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    if (pair.starts_with(name + "=")) {
      pair = value ? name + "=" + *value : "";
    }
    if (!pair.empty()) out += (out.empty() ? "" : "&") + pair;
    start = end + 1;
  }
  return out;
}

std::string line(const std::string& what, const httplib::Result& result) {
  if (!result) return what + " failed";
  return what + " " + std::to_string(result->status) + " " + result->get_header_value("Content-Type") + "|" +
         result->body;
}

}  // namespace

std::vector<std::string> browse(const std::string& url, const BrowseOptions& options) {
  std::vector<std::string> lines;
  auto authorization = split(url);
  if (!authorization) return {"authorize failed"};
  httplib::Client server(authorization->origin);
  auto consent = server.Get(with_query(authorization->path, authorization->query));
  lines.push_back(line("authorize", consent));
  // Anything but a redirect ends the walk with the authorize line alone.
  if (!consent || consent->status != 302) return lines;

  auto callback = split(consent->get_header_value("Location"));
  if (!callback) return lines;
  httplib::Client loopback(callback->origin);
  std::string query = callback->query;
  // The replaced state is used by the probes as well as by the real callback.
  if (options.replace_state) query = edit_query(query, "state", *options.replace_state);
  // The probes go first, so each is answered before the valid callback is sent.
  if (options.probe_callback) {
    lines.push_back(line("without-iss", loopback.Get(with_query(callback->path, edit_query(query, "iss", std::nullopt)))));
    lines.push_back(line("post", loopback.Post(with_query(callback->path, query), "", "text/plain")));
    lines.push_back(line("root", loopback.Get("/")));
    lines.push_back(line("trailing-slash", loopback.Get(with_query(callback->path + "/", query))));
  }
  lines.push_back(line("callback", loopback.Get(with_query(callback->path, query))));
  return lines;
}

}  // namespace pellarin::fakes
