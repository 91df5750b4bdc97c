// "/" and every path no route matches: the embedded files, the page for any
// unknown path (the interface routes itself), and a JSON 404 under /api.
#include <boost/beast/http/field.hpp>

#include "core/util/text.h"
#include "scheduler/dashboard/assets.h"
#include "scheduler/dashboard/http_internal.h"
#include "scheduler/observability/json.h"

namespace lorvik::scheduler::dashboard {

Response serve_asset(std::string_view path) {
  if (const Asset* asset = find_asset(path)) {
    return make_response(http::status::ok, std::string(asset->bytes), content_type_for(asset->path));
  }
  if (const Asset* page = find_asset("index.html")) {
    return make_response(http::status::ok, std::string(page->bytes), "text/html");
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
