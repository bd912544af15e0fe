/*
 * Tests three protocol helpers: conversion of a system_clock time to whole milliseconds since the
 * Unix epoch, extraction of a version token from command output, and reduction of a chained error
 * to the RPC error sent to callers.
 */
#include "protocol/helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "protocol/rpc_error.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(UnixTimeMillis, CountsWholeMillisecondsAndClampsBeforeTheEpoch) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(orvo::unix_time_millis(epoch), 0u);
  EXPECT_EQ(orvo::unix_time_millis(epoch + 1s + 999ms), 1999u);
  EXPECT_EQ(orvo::unix_time_millis(epoch + 1s + 999ms + 999us), 1999u);  // remainder dropped
  // Times before the epoch clamp to 0 instead of wrapping the unsigned result.
  EXPECT_EQ(orvo::unix_time_millis(epoch - 1ms), 0u);
  EXPECT_EQ(orvo::unix_time_millis(epoch - std::chrono::hours(24 * 365)), 0u);
  EXPECT_EQ(orvo::unix_time_millis(epoch + 1'700'000'000'123ms), 1'700'000'000'123u);

  // The no-argument overload reads the clock itself, so its value must fall between two explicit
  // readings taken around it.
  const auto before = orvo::unix_time_millis(system_clock::now());
  const auto now = orvo::unix_time_millis();
  EXPECT_LE(before, now);
  EXPECT_LE(now, orvo::unix_time_millis(system_clock::now()));
}

TEST(ParseCliVersion, FindsTheVersionOnTheFirstNonBlankLine) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  const std::optional<std::string> none;
  // The rows pin the rules by example. Only the first non-blank line is searched, and the first
  // qualifying token wins. Leading lowercase v characters are dropped, but V, -- and v inside
  // brackets are not. A token must begin with digits, a dot and a digit, and whatever follows,
  // such as -beta.1 or a trailing dot, stays.
  const Case cases[] = {
      {"v1.2.3", "1.2.3"},
      {"vv1.2.3", "1.2.3"},
      {"tool 0.46.0", "0.46.0"},
      {"(1.2.3)", "1.2.3"},
      {"1.2.3,", "1.2.3"},
      {"1.2.3-beta.1 (build 7)", "1.2.3-beta.1"},
      {"2.0.1\r\n", "2.0.1"},
      {"(v1.2.3)", none},
      {"V1.2.3", none},
      {"12", none},
      {"1.", none},
      {".5", none},
      {"1..2", none},
      {"10.x", none},
      {"1.2a", "1.2a"},
      {"1.2.", "1.2."},
      {"--1.2", none},
      {"", none},
      {"\n\n  \r\n\t\n", none},
      {"version: none\n1.2.3\n", none},
      {"\ntool 3.4.5\n", "3.4.5"},  // empty standard output, version on standard error
      {"\n\nlater 9.9\n", "9.9"},
      // Unicode white space separates tokens and makes lines blank.
      {"\xE3\x80\x80\n\xC2\xA0tool\xE2\x80\x83"
       "4.5.6\xC2\xA0",
       "4.5.6"},
      {"tool\xE2\x80\x8B"
       "1.2",
       none},  // zero-width space is not white space
      {"\xC2\xAB"
       "7.8\xC2\xBB",
       "7.8"},  // non-ASCII characters trimmed from both ends
      {"tool 1.2.3 2.0", "1.2.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvo::parse_cli_version(c.output), c.version) << testing::PrintToString(c.output);
  }
}

TEST(RpcError, CarriesTheOutermostMessageOnly) {
  // Only the outermost context message reaches the RPC error, and inner causes are dropped.
  // Without context, the root message is used.
  EXPECT_EQ(orvo::RpcError::from(orvo::Error("file missing").context("settings unreadable")).message,
            "settings unreadable");
  EXPECT_EQ(orvo::RpcError::from(orvo::Error("file missing")).message, "file missing");
  EXPECT_EQ(orvo::RpcError::from(orvo::Error("root").context("middle").context("top")), orvo::RpcError{"top"});
}

}  // namespace
