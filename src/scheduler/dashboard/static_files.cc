// "/" and every path no route matches: the embedded files, the page for any
// unknown path (the interface routes itself), and a JSON 404 under /api.
//
// The page shows keys, tracebacks, log lines and metadata that any client or
// worker chose, so every file goes out with a Content-Security-Policy that
// lets the page run only its own files (and its one inline script, by hash)
// and reach only its own server: a text that slipped in as markup still
// could not run script.
#include <array>
#include <string>

#include <boost/beast/http/field.hpp>
#include <openssl/evp.h>

#include "core/util/text.h"
#include "scheduler/dashboard/assets.h"
#include "scheduler/dashboard/http_internal.h"
#include "scheduler/observability/json.h"

namespace lorvik::scheduler::dashboard {

namespace {

// The 'sha256-...' source of each inline script of `page`, space-separated.
std::string inline_script_sources(std::string_view page) {
  constexpr std::string_view kOpen = "<script>";
  constexpr std::string_view kClose = "</script>";
  std::string sources;
  for (size_t at = page.find(kOpen); at != std::string_view::npos; at = page.find(kOpen, at)) {
    const size_t body = at + kOpen.size();
    const size_t end = page.find(kClose, body);
    if (end == std::string_view::npos) break;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
    if (EVP_Digest(page.data() + body, end - body, digest.data(), &digest_size, EVP_sha256(), nullptr) == 1) {
      const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
      str_append(sources, " 'sha256-", std::string_view(reinterpret_cast<const char*>(encoded.data()),
                                                         static_cast<size_t>(n)), "'");
    }
    at = end + kClose.size();
  }
  return sources;
}

}  // namespace

const std::string& page_policy() {
  static const std::string policy = [] {
    const Asset* page = find_asset("index.html");
    const std::string scripts = page ? inline_script_sources(page->bytes) : std::string();
    return str_cat("default-src 'none'; script-src 'self'", scripts,
                   "; style-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
  }();
  return policy;
}

namespace {

Response with_policy(Response res) {
  res.set("Content-Security-Policy", page_policy());
  return res;
}

}  // namespace

Response serve_asset(std::string_view path) {
  if (const Asset* asset = find_asset(path)) {
    return with_policy(make_response(http::status::ok, std::string(asset->bytes), content_type_for(asset->path)));
  }
  if (const Asset* page = find_asset("index.html")) {
    return with_policy(make_response(http::status::ok, std::string(page->bytes), "text/html"));
  }
  return make_response(http::status::not_found, "Not found", kPlainText);
}

boost::asio::awaitable<Response> static_handler(const Request& request, const PathParams&) {
  std::string_view path = request_path(request.target());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path == "api" || path.starts_with("api/")) {
    std::string body;
    observability::JsonWriter w(body);
    w.begin_object();
    w.field("error", "not found");
    w.field("path", str_cat("/", path));
    w.end_object();
    co_return make_response(http::status::not_found, std::move(body), kJson);
  }
  co_return serve_asset(path);
}

}  // namespace lorvik::scheduler::dashboard
