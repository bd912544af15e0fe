/*
 * Drives permissions_from_helper_reply over tables of raw reply text and checks its three
 * outcomes. A readable reply with success true yields permission flags. A reported failure yields
 * an error with one message. An unreadable reply yields a two-level chain: a fixed outer message
 * over the JSON reading error. The reply is read as a HelperResponse of success, error and
 * permissions, given either as an object or as a three-element array in that order. Missing or
 * null permissions count as both flags false.
 */
#include "protocol/helper_response.h"

#include <gtest/gtest.h>

#include "protocol/i18n.h"

namespace orvo {
namespace {

TEST(HelperReply, ProbeOutcomes) {
  struct Case {
    const char* reply;
    bool screen_recording;
    bool accessibility;
  };
  // Extra fields and surrounding white space are tolerated, and an error string next to success
  // true is ignored. Permissions in array form take screenRecording first, then accessibility.
  const Case granted[] = {
      {R"({"success":true,"permissions":{"screenRecording":true,"accessibility":false},"targets":[]})", true, false},
      {R"({"success":true})", false, false},
      {R"({"success":true,"permissions":null})", false, false},
      {R"({"success":true,"error":"ignored","permissions":{"accessibility":true,"x":{},"screenRecording":false}})",
       false, true},
      {"{\"success\":true}\n", false, false},
      {" \t\r\n[true] ", false, false},
      {"[true, null, [true, true]]", true, true},
      {R"({"summary":"s","imageUrl":null,"target":{"a":[1]},"success":true})", false, false},
  };
  for (const Case& c : granted) {
    auto r = permissions_from_helper_reply(c.reply);
    ASSERT_TRUE(r.has_value()) << c.reply << ": " << r.error().chain_text();
    EXPECT_EQ(*r, (ComputerPermissions{c.screen_recording, c.accessibility})) << c.reply;
  }

  struct Failure {
    const char* reply;
    std::string message;
  };
  // The English text is pinned so that failures without an error string have a known message to
  // compare with.
  const std::string generic = i18n::translate("computer_use.permission_check_failed");
  EXPECT_EQ(generic, "Could not check Computer Use permissions");
  // When success is false, the helper's error string becomes the message and any permissions are
  // dropped. A missing or null error, or the array [false], falls back to the translated generic
  // text.
  const Failure failures[] = {
      {R"({"success":false,"error":"x","permissions":{"screenRecording":true,"accessibility":true}})", "x"},
      {R"({"success":false})", generic},
      {R"({"success":false,"error":null})", generic},
      {R"([false])", generic},
  };
  for (const Failure& f : failures) {
    auto r = permissions_from_helper_reply(f.reply);
    ASSERT_FALSE(r.has_value()) << f.reply;
    EXPECT_EQ(r.error().message(), f.message) << f.reply;
    // Helper-reported failures carry no cause, unlike the unreadable replies tested next.
    EXPECT_EQ(r.error().chain().size(), 1u) << f.reply;
  }
}

TEST(HelperReply, UnreadableRepliesKeepTheReadingErrorAsCause) {
  struct Case {
    const char* reply;
    const char* cause;
  };
  // Each row breaks one reading rule. Both permission flags are required, success must be a real
  // boolean, and error must be a string. Duplicate keys are refused, and arrays must have the
  // exact length with nothing after the value. Plain JSON syntax errors end up in this path too.
  const Case cases[] = {
      {R"({"success":true,"permissions":{"screenRecording":true}})", "missing field `accessibility`"},
      {R"({"success":true,"permissions":{"accessibility":true}})", "missing field `screenRecording`"},
      {R"({"error":"x"})", "missing field `success`"},
      {R"({"success":null})", "invalid type: null, expected a boolean"},
      {R"({"success":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"success":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"success":true,"error":5})", "invalid type: integer `5`, expected a string"},
      {R"({"success":true,"permissions":true})", "invalid type: boolean `true`, expected struct ComputerPermissions"},
      {R"({"success":true,"permissions":{"screenRecording":1,"accessibility":true}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"success":true,"success":true})", "duplicate field `success`"},
      {R"({"success":true,"permissions":{"accessibility":true,"accessibility":true}})",
       "duplicate field `accessibility`"},
      {"[]", "invalid length 0, expected struct HelperResponse with 3 elements"},
      {"[true,null,null,1]", "trailing characters"},
      {"[true,null,[true]]", "invalid length 1, expected struct ComputerPermissions with 2 elements"},
      {"[true,null,[true,true,true]]", "trailing characters"},
      {R"({"success":true} {"success":true})", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"{success:true}", "key must be a string"},
      {"x", "expected value"},
  };
  for (const Case& c : cases) {
    auto r = permissions_from_helper_reply(c.reply);
    ASSERT_FALSE(r.has_value()) << c.reply;
    // The outer message is the same for every reading failure; only the cause tells them apart.
    EXPECT_EQ(r.error().message(), "computer-use helper returned invalid JSON") << c.reply;
    auto chain = r.error().chain();
    ASSERT_EQ(chain.size(), 2u) << c.reply;
    // Only the leading text of the cause is pinned, since the chain entry may carry more after it.
    EXPECT_TRUE(chain[1].starts_with(c.cause)) << c.reply << " gave " << chain[1];
  }
}

}  // namespace
}  // namespace orvo
