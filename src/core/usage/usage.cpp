/*
 * Runs one HTTP GET through a curl child process, splits curl's output into a status and a body,
 * and applies the usage endpoints' status rule to the result. http_get writes the header lines as
 * a curl configuration and sends it to curl on standard input. It then reads standard output,
 * where the dumped response headers come before the body, and hands it to status_of and body_of.
 * answer_json maps the resulting HttpGetResponse to parsed JSON or to a translated error.
 * rfc3339_millis checks the text field by field and converts the date through days_from_civil; the
 * remaining helpers clamp, saturate or read the clock.
 */
#include "core/usage/usage.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "base/process.h"
#include "base/utf8.h"
#include "protocol/i18n.h"

namespace orvo::usage {

namespace {

// One `header = "..."` line of curl's configuration. Inside the quotes curl reads `\`
// as an escape, so `\` and `"` are escaped; a line break cannot be passed at all.
bool append_header_line(std::string& config, std::string_view header) {
  // The check runs before anything is appended for this header; on false, http_get drops the whole
  // configuration and fails before curl starts.
  if (header.find_first_of("\r\n") != std::string_view::npos) return false;
  config += "header = \"";
  for (char c : header) {
    // Example: the header `X: a"b` becomes the line `header = "X: a\"b"`.
    if (c == '\\' || c == '"') config += '\\';
    config += c;
  }
  config += "\"\n";
  return true;
}

// The last line of curl's standard error, trimmed; "unknown error" when it is blank. A
// final line feed ends the last line rather than starting an empty one.
std::string curl_error_detail(std::string_view stderr_bytes) {
  // Lossy decoding keeps a usable message even when curl's standard error is not valid UTF-8.
  std::string text = utf8::lossy(stderr_bytes);
  std::string_view rest = text;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  std::size_t nl = rest.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
  last = utf8::trim(last);
  if (last.empty()) return i18n::translate("usage_error.unknown_error");
  return std::string(last);
}

// Reads the status code from the first line of curl's output, which is the status line of the
// dumped headers: "HTTP/1.1 404 Not Found" gives 404. The result is none when there is no second
// word or it is not a plain number.
std::optional<std::uint16_t> status_of(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The second white-space separated word.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  // The first pass skips leading blanks and the first word. The second pass skips the blanks after
  // it and stops with i at the start of the second word, or at the line's end when there is none.
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (word == 1) break;
    while (i < line.size() && !is_space(line[i])) ++i;
  }
  std::size_t end = i;
  while (end < line.size() && !is_space(line[end])) ++end;
  std::string_view code = line.substr(i, end - i);
  if (code.starts_with('+')) code.remove_prefix(1);
  // One leading '+' is dropped by hand because from_chars does not accept it; a second sign, a '-'
  // or an empty word gives none.
  if (code.empty() || code.front() == '+' || code.front() == '-') return std::nullopt;
  std::uint16_t status = 0;
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // Trailing characters such as "200x" give none, and so do values above 65535, which from_chars
  // reports as out of range.
  if (ec != std::errc() || ptr != code.data() + code.size()) return std::nullopt;
  return status;
}

// The body is everything after the first empty line, which ends the dumped headers; CRLF framing
// is tried first. Output with no empty line has an empty body.
std::string_view body_of(std::string_view output) {
  if (std::size_t at = output.find("\r\n\r\n"); at != std::string_view::npos) return output.substr(at + 4);
  if (std::size_t at = output.find("\n\n"); at != std::string_view::npos) return output.substr(at + 2);
  return {};
}

// Parses exactly count decimal digits starting at at. It is false when the text is too short or a
// character is not a digit, and out may then hold a partial value.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Day number of a Gregorian date, with 1970-01-01 as day 0. January and February count as months
// of the previous year, so a leap day falls at the end of the counted year. era is the 400-year
// block of 146097 days, rounded down for negative years. Trace for 1970-01-01: y becomes 1969, era
// 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

Result<HttpGetResponse> http_get(std::string_view url, const std::vector<std::string>& headers,
                                 const std::filesystem::path& curl) {
  // The configuration is built first, so a bad header fails before any process is spawned.
  std::string config;
  for (const std::string& header : headers) {
    if (!append_header_line(config, header)) {
      return std::unexpected(
          Error("a header line holds a line break").context(i18n::translate("usage_error.configure_curl")));
    }
  }

  // -D - dumps the response headers to standard output ahead of the body, which status_of and
  // body_of rely on. -K - makes curl read its configuration, and with it the headers, from
  // standard input. -sS hides progress but keeps error messages on standard error for
  // curl_error_detail.
  process::Command command(curl.string(), {"-sS", "--max-time", "15", "-D", "-", "-K", "-", std::string(url)});
  command.in = process::Stdio::pipe;
  command.out = process::Stdio::pipe;
  command.err = process::Stdio::pipe;
  auto child = process::spawn(command);
  if (!child) return std::unexpected(std::move(child.error()).context(i18n::translate("usage_error.run_curl")));
  if (!child->stdin_pipe()) return std::unexpected(keyed("usage_error.curl_stdin_unavailable"));

  process::CommunicateOptions options;
  options.input = config;
  // The caps are one byte above the limit, so the size check below can tell output that went past
  // kCurlOutputLimit from output that only reached it.
  options.stdout_cap = kCurlOutputLimit + 1;
  options.stderr_cap = kCurlOutputLimit + 1;
  auto output = process::communicate(*child, options);
  if (!output) {
    if (output.error().stage == process::CommunicateError::Stage::write_input) {
      // curl is not left running on its own: it is killed and reaped here.
      child->kill();
      (void)child->wait();
      return std::unexpected(output.error().to_error(i18n::translate("usage_error.configure_curl")));
    }
    return std::unexpected(output.error().to_error(i18n::translate("usage_error.curl_did_not_finish")));
  }
  if (output->stdout_bytes.size() > kCurlOutputLimit || output->stderr_bytes.size() > kCurlOutputLimit) {
    return std::unexpected(
        Error("curl wrote more than 64 MiB").context(i18n::translate("usage_error.curl_did_not_finish")));
  }
  // When curl itself fails, for example when --max-time runs out, the error carries the last line
  // of curl's standard error.
  if (!output->status.success()) {
    return std::unexpected(
        Error(i18n::translate_filled("usage_error.curl_failed", {"error"}, {curl_error_detail(output->stderr_bytes)})));
  }
  std::string text = utf8::lossy(output->stdout_bytes);
  auto status = status_of(text);
  // Output without a readable status line, such as an empty reply, is an error; no status code is
  // an error at this point.
  if (!status) return std::unexpected(keyed("usage_error.curl_no_status"));
  return HttpGetResponse{*status, std::string(body_of(text))};
}

Result<json::Value> answer_json(const HttpGetResponse& response, std::string_view rejected_key,
                                std::string_view provider) {
  // The status in text form, used to fill the catalogue templates below.
  const std::string status = std::to_string(response.status);
  switch (response.status) {
    case 200: {
      auto parsed = json::parse(response.body);
      if (!parsed) {
        return std::unexpected(parsed.error().to_error().context(i18n::translate("usage_error.invalid_json")));
      }
      return std::move(*parsed);
    }
    case 401:
    case 403:
      // rejected_key is a catalogue key chosen by the caller; 401 and 403 fill it the same way.
      return std::unexpected(Error(i18n::translate_filled(rejected_key, {"provider", "status"}, {provider, status})));
    case 429: return std::unexpected(keyed("usage_error.rate_limited"));
    default: return std::unexpected(Error(i18n::translate_filled("usage_error.http_status", {"status"}, {status})));
  }
}

std::optional<std::int64_t> rfc3339_millis(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The length check comes after the first digits call, which checks its own bounds. Once it
  // passes, every fixed position up to index 18 exists.
  if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, hour) ||
      t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Example: 2024-02-29 passes because 2024 is a leap year (28 + 1 days). 2100-02-29 fails because
  // 2100 is divisible by 100 but not by 400.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap)) return std::nullopt;
  // A second of 60 is accepted; the sum below counts it as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t start = i;
    // Fraction digits are weighted 100, 10, 1 and then 0, so only the first three count and the
    // rest are truncated: ".5" gives 500 ms and ".123456" gives 123 ms.
    int scale = 100;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      millis += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // A zone is required: text that ends after the seconds or the fraction gives none.
  if (i >= t.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    int oh, om;
    // The offset must have the form +HH:MM. The i + 3 check guards the ':' read, and the digits
    // calls guard the rest.
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Example: "-05:30" gives -330 minutes, and subtracting it below adds 19800 seconds to reach
    // UTC.
    offset_minutes = (oh * 60 + om) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, even a blank, gives none.
  if (i != t.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  auto ms = rfc3339_millis(text);
  if (!ms) return std::nullopt;
  // Rounds toward minus infinity, so a pre-1970 instant with a fraction goes to the earlier
  // second: -1500 ms gives -2, -1000 gives -1 and 1999 gives 1.
  return *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
}

double clamp_percent(double percent) {
  // NaN fails both comparisons and is returned unchanged.
  if (percent < 0.0) return 0.0;
  if (percent > 100.0) return 100.0;
  return percent;
}

Error keyed(std::string_view key) { return Error(i18n::translate(key)); }

std::int64_t wall_clock_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 reads as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Overflow can only happen when a and b have opposite signs. A negative b means the true result
  // is above the maximum; a positive b means it is below the minimum.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace orvo::usage
