#pragma once
// What the driver fixtures share: the events a started driver reports, read with a
// bound, and what its fake agent writes (JSON records and lines of input), waited for.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/driver/event.h"
#include "core/driver/fakes.h"
#include "support/temp_dir.h"

namespace orvo::test_support {

// The JSON value of the text; a failure (and a null value) when it is not JSON.
inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The lines of the file once there are at least `n` (bounded); `who` names the writer
// in the failure.
inline std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t n, std::string_view who) {
  std::vector<std::string> lines;
  bool ok = driver_test::eventually([&] {
    lines = file_lines(path);
    return lines.size() >= n;
  });
  EXPECT_TRUE(ok) << who << " received " << lines.size() << " lines, expected " << n;
  return lines;
}

// The JSON record a fake writes once it has started, as soon as it is there (bounded).
inline json::Value wait_for_record(const std::filesystem::path& path) {
  EXPECT_TRUE(driver_test::eventually([&] { return std::filesystem::exists(path); }));
  return parse_json(driver_test::read_file(path));
}

// The events of one started driver. `open` makes the channel for the driver's start;
// every read waits at most 20 seconds, so a driver that goes quiet fails the test
// instead of hanging it.
class DriverEvents {
 public:
  driver::DriverEventSender open() {
    auto [tx, rx] = driver::event_channel();
    events = std::move(rx);
    return std::move(tx);
  }

  // The next event (bounded).
  driver::DriverEvent next() {
    auto e = events.recv_for(std::chrono::seconds(20));
    EXPECT_TRUE(e.has_value()) << "no event from the driver";
    return e ? std::move(*e) : driver::DriverEvent{driver::event::RuntimeCursor{}};
  }
  // The next event of kind E; others are kept in `skipped`.
  template <class E>
  E next_of() {
    for (;;) {
      auto e = events.recv_for(std::chrono::seconds(20));
      if (!e) {
        ADD_FAILURE() << "no such event from the driver";
        return E{};
      }
      if (auto* found = e->template get_if<E>()) return *found;
      skipped.push_back(std::move(*e));
    }
  }
  // Every event until the driver's last sender is gone (bounded).
  std::vector<driver::DriverEvent> drain() {
    std::vector<driver::DriverEvent> out;
    for (;;) {
      auto e = events.recv_for(std::chrono::seconds(20));
      if (!e) {
        EXPECT_EQ(e.error(), RecvError::closed) << "timed out waiting for the driver's events";
        return out;
      }
      out.push_back(std::move(*e));
    }
  }

  Receiver<driver::DriverEvent> events;
  std::vector<driver::DriverEvent> skipped;
};

}  // namespace orvo::test_support
