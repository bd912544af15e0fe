#pragma once
// The HTTPS GET that plan usage and the price download share: one run of curl per
// request, headers handed over on curl's standard input so that tokens never show in
// its arguments. Also the HTTP status rule of the usage endpoints and the RFC 3339
// instants their answers carry.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvo::usage {

inline constexpr std::string_view kCurlPath = "/usr/bin/curl";
// curl's output beyond this fails the request: nothing it answers is nearly this large.
inline constexpr std::size_t kCurlOutputLimit = std::size_t{64} << 20;

struct HttpGetResponse {
  std::uint16_t status = 0;
  std::string body;  // lenient UTF-8
};

// GET `url` with `headers` (each one whole header line, without a line break) through
// `curl` ("-sS --max-time 15 -D - -K - <url>", run with the daemon's own environment).
// HTTP error codes are no failure here. A header holding CR or LF is refused before curl
// starts; `"` and `\` inside a header are escaped for curl's configuration syntax.
Result<HttpGetResponse> http_get(std::string_view url, const std::vector<std::string>& headers,
                                 const std::filesystem::path& curl = kCurlPath);

// The status rule of the usage endpoints: 200 gives the body as JSON ("invalid JSON"
// otherwise); 401 and 403 fail with `rejected_key`, filled with `provider` and the
// status; 429 is "rate limited"; anything else "answered HTTP <status>".
Result<json::Value> answer_json(const HttpGetResponse& response, std::string_view rejected_key,
                                std::string_view provider = {});

// An RFC 3339 date and time ("2026-12-14T18:00:00.5+02:00", "T" or a blank between,
// "Z" or an offset) as milliseconds since the Unix epoch; none when it does not parse.
std::optional<std::int64_t> rfc3339_millis(std::string_view text);
// The same in whole seconds, the fraction dropped.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);

// The used percent of a window, kept within 0 to 100.
double clamp_percent(double percent);

// An error whose message is the message catalogue's text for `key`.
Error keyed(std::string_view key);

// Milliseconds since the Unix epoch by the system clock, never below 0.
std::int64_t wall_clock_ms();
// a - b, held at the limits of 64 bits instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace orvo::usage
