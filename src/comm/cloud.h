// Which cloud a machine runs on, from the providers' instance-metadata
// service: provider, region and instance type, each request bounded to
// 100 ms, every failure an absent answer.
//
// The probe sends link-local traffic, so it is guarded twice: it runs only
// for a service bound to a non-loopback address, and LORVIK_CLOUD_DETECT=0
// switches it off entirely. LORVIK_CLOUD_METADATA_ENDPOINT moves the
// endpoint (an IP literal and port: nothing is resolved on an event loop).
// What the service answers is untrusted: bodies are capped, and texts are cut
// and limited to printable characters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "comm/comm.h"

namespace lorvik::comm::cloud {

struct CloudInfo {
  std::string provider;  // "aws", "gcp" or "azure"
  std::string region;
  std::optional<std::string> instance_type;

  bool operator==(const CloudInfo&) const = default;
};

inline constexpr std::string_view kDefaultEndpoint = "169.254.169.254:80";
inline constexpr std::string_view kGcpMetadataHost = "metadata.google.internal";
inline constexpr std::chrono::milliseconds kRequestLimit{100};
// The most response bytes read; a longer answer is absent.
inline constexpr size_t kMaxResponseBytes = 16 * 1024;
// The longest provider, region or instance-type text kept.
inline constexpr size_t kMaxValueBytes = 128;

// An in-process address, localhost in any case, 127.x.x.x or ::1.
bool is_loopback(std::string_view address);
// The region of a GCP zone value ("projects/1/zones/us-central1-a" ->
// "us-central1"), or nothing.
std::optional<std::string> gcp_zone_to_region(std::string_view zone);
// The last "/" segment of a value, trimmed, or nothing when empty.
std::optional<std::string> gcp_path_tail(std::string_view value);
// A response's trimmed body when its status line says 200, else nothing.
std::optional<std::string> response_body(std::string_view response);
// `text` as a value the system keeps: nothing when it has a control
// character, cut to kMaxValueBytes otherwise.
std::optional<std::string> safe_value(std::string_view text);

// Whether detection may run (LORVIK_CLOUD_DETECT is not "0") and where it
// asks: LORVIK_CLOUD_METADATA_ENDPOINT when it is an IP literal with a port,
// the default otherwise.
struct ProbeSettings {
  bool enabled = true;
  std::string endpoint{kDefaultEndpoint};
};
ProbeSettings probe_settings();

// One request to `endpoint` ("ip:port" or "[ip6]:port") under kRequestLimit.
Task<std::optional<std::string>> http_request(std::string endpoint, std::string request);

Task<std::optional<CloudInfo>> detect_aws(std::string endpoint);
Task<std::optional<CloudInfo>> detect_gcp(std::string endpoint);
Task<std::optional<CloudInfo>> detect_azure(std::string endpoint);
// The three at once; AWS, else GCP, else Azure.
Task<std::optional<CloudInfo>> detect_cloud(std::string endpoint);

// detect_cloud for a service bound to `own_address`: nothing, and no
// traffic, for a loopback address or when switched off.
Task<std::optional<CloudInfo>> detect_for(std::string own_address);

}  // namespace lorvik::comm::cloud
