// Reading the commands of a request: the tag, the 47 commands with their fields and
// nested records, and the texts of every reading error. Whole requests go through
// ClientMessage::parse, so an error here is also proven to carry no position.
#include "protocol/command.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/client_message.h"

namespace orvo {
namespace {

// The UUID that "$U" expands to. Tests compare `Uuid::to_string()` of every accepted spelling
// (uppercase, braced, unhyphenated, urn) against this text, so it must stay in lowercase
// hyphenated form.
constexpr std::string_view kCommandId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The UUID that "$V" expands to. It is kept distinct from kCommandId so tests can tell which of
// two UUID fields landed where, for example the source and target session ids.
constexpr std::string_view kOtherId = "a0000000-0000-4000-8000-00000000000b";

// "$U" and "$V" stand for two UUIDs in the texts below.
std::string fill(std::string_view text) {
  // Builds a new string rather than editing in place, so string literals and views can be passed
  // straight in.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only "$U" and "$V" are replaced. A '$' followed by any other character, or a '$' at the very
    // end, is copied unchanged. The bounds check stops the lookahead from reading past the end.
    if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == 'U' || text[i + 1] == 'V')) {
      out += text[i + 1] == 'U' ? kCommandId : kOtherId;
      // Skips the letter that followed '$'. The loop's own increment then moves past it, so "$U"
      // is consumed as one unit.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Wraps a bare command into a complete request envelope, with requestId, sessionId and runtimeId
// all set to kCommandId, and parses it the way a client message arrives. Every test therefore
// exercises the real top-level reader, not a command reader on its own.
json::ParseResult<Command> read(std::string_view command) {
  // The envelope is left open after `"command":` so the command text can be appended directly.
  // Filling it here turns each "$U" into kCommandId.
  std::string text = fill(R"({"type":"request","requestId":"$U","sessionId":"$U","runtimeId":"$U","command":)");
  // The command is filled too, so test cases can write "$U" and "$V" inside command fields.
  // Because of this, expect_errors and review need no filling of their own for the command text.
  text += fill(command);
  // Closes the envelope object that was opened on the first line of the envelope text.
  text += "}";
  auto m = ClientMessage::parse(text);
  // The parse error is returned unchanged, so tests compare exactly what ClientMessage::parse
  // reports for a faulty command nested inside a request.
  if (!m) return std::unexpected(m.error());
  // The envelope's type is always "request", so a successful parse holds the Request alternative.
  // Only its command member is returned.
  return std::get<Request>(m->value).command;
}

// Reads a command that is expected to succeed as one specific alternative. Failures are recorded
// as non-fatal expectations, and a default-constructed Alt is returned, so the calling test keeps
// running and reports every bad case instead of stopping at the first.
template <class Alt>
Alt read_as(std::string_view command) {
  auto c = read(command);
  // The error text is streamed only when the read failed; on success the ternary yields an empty
  // string, so the error is never touched.
  EXPECT_TRUE(c.has_value()) << command << ": " << (c ? "" : c.error().to_string());
  if (!c) return Alt{};
  // The variant index in the message is the command's position in kTags, which tells at once which
  // command the text was mistaken for.
  EXPECT_TRUE(std::holds_alternative<Alt>(c->value)) << command << " read as index " << c->value.index();
  // Returns a default object rather than calling std::get, which would throw on a mismatched
  // alternative.
  if (!std::holds_alternative<Alt>(c->value)) return Alt{};
  // Moves the alternative out of the variant, so strings and vectors in it are not copied.
  return std::get<Alt>(std::move(c->value));
}

// One expected failure: the command text and the full error text. Both may contain "$U" and "$V";
// the command is filled by read, and the error is filled in expect_errors.
struct ErrorCase {
  std::string_view command;
  std::string_view error;
};

// Runs each case through read and checks that it fails with the expected text. Every case is
// checked even after one fails, and each failure message names the offending command.
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    auto r = read(c.command);
    // A case that reads successfully is reported and skipped, since it has no error to compare.
    if (r) {
      ADD_FAILURE() << c.command << " read without error";
      continue;
    }
    // A UUID fault is compared up to the parser's own description.
    const std::string expected = fill(c.error);
    // An expected text ending in "failed: " is checked by prefix only. For example, "UUID parsing
    // failed: " accepts any description the UUID parser adds after it. Every other text must match
    // exactly.
    if (expected.ends_with("failed: ")) {
      EXPECT_TRUE(r.error().to_string().starts_with(expected)) << c.command << ": " << r.error().to_string();
    } else {
      // This compares to_string(), not just the message, so anything to_string adds beyond the
      // message would make the case fail.
      EXPECT_EQ(r.error().to_string(), expected) << c.command;
    }
  }
}

// Reads a workspace collectReviewDiff operation with cwd "/r" and the given source JSON spliced in
// raw, then returns the operation alternative. The source text also passes through read, so "$U"
// and "$V" in it are expanded even without an explicit fill. std::get throws if a different
// operation comes back.
WorkspaceOperation::CollectReviewDiff review(std::string_view source) {
  return std::get<WorkspaceOperation::CollectReviewDiff>(
      read_as<Command::Workspace>(
          R"({"type":"workspace","operation":{"type":"collectReviewDiff","cwd":"/r","source":)" + std::string(source) +
          "}}")
          .operation.value);
}

// The command set in declaration order, as the wire spells it.
constexpr std::array<std::string_view, 47> kTags = {"attachSession",
                                                    "start",
                                                    "prompt",
                                                    "steer",
                                                    "cancel",
                                                    "cancelComputerUse",
                                                    "refreshBackgroundWork",
                                                    "stopBackgroundWork",
                                                    "respond",
                                                    "respondUserInput",
                                                    "runComputerTool",
                                                    "rejectComputerTool",
                                                    "applyOptions",
                                                    "rollback",
                                                    "fork",
                                                    "getSettings",
                                                    "updateSettings",
                                                    "probeProvider",
                                                    "fetchPlanUsage",
                                                    "probeComputerPermissions",
                                                    "loadUsageHistory",
                                                    "loadSkills",
                                                    "setSkillsEnabled",
                                                    "trashSkills",
                                                    "loadTaskState",
                                                    "saveTaskState",
                                                    "removeSession",
                                                    "hydrateSession",
                                                    "searchSessionMessages",
                                                    "loadComposerDrafts",
                                                    "saveComposerDrafts",
                                                    "applyComposerDraftChanges",
                                                    "storeBlob",
                                                    "importAttachment",
                                                    "importPathAttachment",
                                                    "readBlob",
                                                    "readAttachment",
                                                    "sweepBlobs",
                                                    "forkSessionFromResponse",
                                                    "rewindSessionToMessage",
                                                    "forkProviderSession",
                                                    "workspace",
                                                    "openTerminal",
                                                    "writeTerminal",
                                                    "resizeTerminal",
                                                    "closeTerminal",
                                                    "closeSession"};

// Builds the list that "unknown variant" errors append. For example, {"a", "b"} gives "one of `a`,
// `b`". It accepts any sized, indexable container of strings, such as kTags or the tags array in
// the workspace test.
std::string one_of(const auto& names) {
  std::string out = "one of ";
  // Only the first name has no ", " before it. Every name is wrapped in backticks.
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return out;
}

// ------------------------------------------------------------------ the tag

TEST(CommandRead, TagNamesAndIndexesFollowTheDeclarationOrder) {
  // The tag's position in kTags must equal both the variant index it reads as and the number that
  // selects it. Reordering the command alternatives without updating kTags breaks this loop.
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    // A bare tag reads a command without fields, or names the command's first field.
    auto by_name = read("{\"type\":\"" + std::string(kTags[i]) + "\"}");
    // The same command selected by its numeric index instead of its name.
    auto by_index = read("{\"type\":" + std::to_string(i) + "}");
    // A bare tag succeeds only for commands whose fields are all optional or absent. In that case
    // the numeric form must succeed too, and both must give index i.
    if (by_name) {
      EXPECT_EQ(by_name->value.index(), i) << kTags[i];
      ASSERT_TRUE(by_index.has_value()) << kTags[i];
      EXPECT_EQ(by_index->value.index(), i) << kTags[i];
    } else {
      EXPECT_TRUE(by_name.error().message.starts_with("missing field `"))
          << kTags[i] << ": " << by_name.error().message;
      ASSERT_FALSE(by_index.has_value()) << kTags[i];
      EXPECT_EQ(by_index.error().message, by_name.error().message) << kTags[i];
    }
  }
  // Tags are case-sensitive ("Prompt" is refused). 47 is one past the last index. Negative, null,
  // floating and array tags are type errors, not range errors. Both a tagless object and an empty
  // array report the missing tag. A duplicate "type" is refused even when both values agree. A
  // scalar command fails with the enum-level type error.
  expect_errors({
      {R"({"type":"Prompt","prompt":"hi"})", "unknown variant `Prompt`, expected " + one_of(kTags)},
      {R"({"type":47})", "invalid value: integer `47`, expected variant index 0 <= i < 47"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":2.0,"prompt":"hi"})", "invalid type: floating point `2.0`, expected variant identifier"},
      {R"({"type":["prompt"]})", "invalid type: sequence, expected variant identifier"},
      {R"({"prompt":"hi"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"prompt","type":"prompt","prompt":"hi"})", "duplicate field `type`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Command"},
      {"null", "invalid type: null, expected internally tagged enum Command"},
  });
}

// Each of these reads as cancel: extra members are ignored, including a duplicated unknown member
// (unlike duplicate known fields elsewhere), the tag may come after other members, the array form
// is one element long, and 4 is cancel's index.
TEST(CommandRead, CommandsWithoutFieldsIgnoreTheirMembers) {
  for (std::string_view text : {R"({"type":"cancel"})", R"({"type":"cancel","extra":{"a":[1,2]}})",
                                R"({"reason":"x","type":"cancel","reason":"y"})", R"(["cancel"])", R"({"type":4})"}) {
    // The result is discarded. read_as itself records a failure if the text is refused or reads as
    // another command.
    read_as<Command::Cancel>(text);
  }
  // Unknown members are ignored for other field-less commands too.
  read_as<Command::CloseSession>(R"({"type":"closeSession","force":true})");
  // The array form of a field-less command allows no element after the tag. The reported length
  // counts only the elements after it, so ["sweepBlobs",1,2] reports 2.
  expect_errors({{R"(["cancel",1])", "invalid length 1, expected 0 elements in sequence"},
                 {R"(["sweepBlobs",1,2])", "invalid length 2, expected 0 elements in sequence"}});
}

// ------------------------------------------------------------------ session commands

TEST(CommandRead, SessionCommandFields) {
  // Member order does not matter: the tag may follow the fields.
  EXPECT_EQ(read_as<Command::Prompt>(R"({"prompt":"hi","type":"prompt"})").prompt, "hi");
  // Index 2 selects prompt, matching its position in kTags.
  EXPECT_EQ(read_as<Command::Prompt>(R"({"type":2,"prompt":"hi"})").prompt, "hi");
  // Field names are case-sensitive. "Prompt" is an unknown member and is ignored, so it is not
  // treated as a duplicate of "prompt".
  EXPECT_EQ(read_as<Command::Prompt>(R"({"type":"prompt","prompt":"a","Prompt":5})").prompt, "a");
  // An empty prompt is accepted; only a missing or non-string prompt is refused.
  EXPECT_EQ(read_as<Command::Steer>(R"({"type":"steer","prompt":""})").prompt, "");

  // The key may be null but must be present (see the missing `key` case below). It is held as a
  // raw JSON value, not a typed record.
  auto stop = read_as<Command::StopBackgroundWork>(R"({"type":"stopBackgroundWork","key":null,"controlId":"c1"})");
  EXPECT_TRUE(stop.key.is_null());
  EXPECT_EQ(stop.control_id, "c1");
  // An object key is kept as raw JSON too. Writing it back reproduces the members in their
  // original order.
  stop = read_as<Command::StopBackgroundWork>(
      R"({"type":"stopBackgroundWork","key":{"providerId":"p","kind":"process"},"controlId":"c1"})");
  EXPECT_EQ(json::to_string(stop.key), R"({"providerId":"p","kind":"process"})");

  // Fields are matched by name, so optionId may come before requestId.
  auto respond = read_as<Command::Respond>(R"({"type":"respond","optionId":"o1","requestId":"r1"})");
  EXPECT_EQ(respond.request_id, "r1");
  EXPECT_EQ(respond.option_id, "o1");
  // An empty answers list is accepted and reads as an empty vector.
  EXPECT_TRUE(read_as<Command::RespondUserInput>(R"({"type":"respondUserInput","requestId":"r1","answers":[]})")
                  .answers.empty());
  // Each answer may be an object with named fields or a two-element array of questionId and
  // answers. Both forms can be mixed in one list.
  auto answered = read_as<Command::RespondUserInput>(
      R"({"type":"respondUserInput","requestId":"r1","answers":[{"questionId":"q","answers":["a","b"]},["q2",[]]]})");
  ASSERT_EQ(answered.answers.size(), 2u);
  // The array form ["q2",[]] gives an answer with an empty answer list, not a missing one.
  EXPECT_EQ(answered.answers[0], (UserInputAnswer{"q", {"a", "b"}}));
  EXPECT_EQ(answered.answers[1], (UserInputAnswer{"q2", {}}));

  // The nested request's arguments may be null; like the stop key, they are kept as raw JSON.
  auto tool = read_as<Command::RejectComputerTool>(
      R"({"type":"rejectComputerTool","request":{"callId":"c","tool":"click","arguments":null},"reason":"no"})");
  EXPECT_TRUE(tool.request.arguments.is_null());
  EXPECT_EQ(tool.reason, "no");

  // turns is a u64, so 0 is accepted.
  EXPECT_EQ(read_as<Command::Rollback>(R"({"type":"rollback","turns":0})").turns, 0u);
  // The largest u64 value reads exactly, without a round trip through a floating point number.
  EXPECT_EQ(read_as<Command::Rollback>(R"({"type":"rollback","turns":18446744073709551615})").turns,
            18446744073709551615ULL);
  // Array form: the single element after the tag is turnsToRemove.
  EXPECT_EQ(read_as<Command::Fork>(R"(["fork",3])").turns_to_remove, 3u);

  // Array form: cwd, cols and rows follow the tag in that order.
  auto open = read_as<Command::OpenTerminal>(R"(["openTerminal","/tmp",80,24])");
  EXPECT_EQ(open.cwd, "/tmp");
  EXPECT_EQ(open.cols, 80);
  EXPECT_EQ(open.rows, 24);
  // Bounds of the terminal fields: an empty cwd is accepted, cols may reach 65535 (the largest
  // u16), and rows may be 0.
  open = read_as<Command::OpenTerminal>(R"({"type":"openTerminal","cwd":"","cols":65535,"rows":0})");
  EXPECT_EQ(open.cwd, "");
  EXPECT_EQ(open.cols, 65535);
  // Named fields may come in any order, so rows before cols still fills each one correctly.
  auto resize = read_as<Command::ResizeTerminal>(R"({"type":"resizeTerminal","rows":24,"cols":80})");
  EXPECT_EQ(resize.cols, 80);
  EXPECT_EQ(resize.rows, 24);
  // data is Base64 text decoded while reading, so the field holds the decoded bytes. The empty
  // text decodes to an empty string.
  EXPECT_EQ(read_as<Command::WriteTerminal>(R"({"type":"writeTerminal","data":""})").data, "");
  // The decoded bytes are stored, not the Base64 text.
  EXPECT_EQ(read_as<Command::WriteTerminal>(R"({"type":"writeTerminal","data":"aGk="})").data, "hi");

  // Number checks: a negative value is an "invalid value" while a float or a string is an "invalid
  // type"; 65536 is one past the u16 range. Paths reject non-strings with "expected path string".
  // For array forms, too few elements name the struct variant and its field count, while too many
  // say "expected N elements in sequence". Counts always exclude the tag, so
  // ["openTerminal","/tmp",80] reports 2 against 3. Nested records (answers and tool requests)
  // report their own type names.
  expect_errors({
      {R"({"type":"prompt"})", "missing field `prompt`"},
      {R"({"type":"prompt","prompt":null})", "invalid type: null, expected a string"},
      {R"({"type":"prompt","prompt":"a","prompt":"b"})", "duplicate field `prompt`"},
      {R"({"type":"stopBackgroundWork","controlId":"c1"})", "missing field `key`"},
      {R"({"type":"respond","requestId":"r1"})", "missing field `optionId`"},
      {R"({"type":"respond","optionId":"o1"})", "missing field `requestId`"},
      {R"({"type":"rejectComputerTool","request":{"callId":"c","tool":"click","arguments":{}}})",
       "missing field `reason`"},
      {R"({"type":"rollback","turns":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"rollback","turns":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"rollback","turns":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"type":"fork"})", "missing field `turnsToRemove`"},
      {R"({"type":"openTerminal","cwd":"/tmp","cols":80})", "missing field `rows`"},
      {R"({"type":"openTerminal","cwd":"/tmp","cols":65536,"rows":24})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"openTerminal","cwd":7,"cols":80,"rows":24})", "invalid type: integer `7`, expected path string"},
      {R"({"type":"writeTerminal","data":null})", "invalid type: null, expected a string"},
      {R"(["rollback"])", "invalid length 0, expected struct variant Command::Rollback with 1 element"},
      {R"(["rollback",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["openTerminal","/tmp",80])",
       "invalid length 2, expected struct variant Command::OpenTerminal with 3 elements"},
      {R"({"type":"respondUserInput","requestId":"r","answers":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"type":"respondUserInput","requestId":"r","answers":[{"questionId":"q","answers":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"respondUserInput","requestId":"r","answers":[["q"]]})",
       "invalid length 1, expected struct UserInputAnswer with 2 elements"},
      {R"({"type":"runComputerTool","request":{"callId":"c","tool":"t"}})", "missing field `arguments`"},
      {R"({"type":"runComputerTool","request":["c","t",null,1]})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"runComputerTool","request":"c"})",
       "invalid type: string \"c\", expected struct WireComputerToolRequest"},
  });
}

// Strict Base64 for "bytes" of storeBlob and "data" of writeTerminal.
TEST(CommandRead, Base64BytesAreDecodedStrictly) {
  // A Base64 text and the bytes it must decode to, or nullopt when the reader must refuse it.
  // Refused texts cover unpadded input, spaces, raw and escaped newlines, the URL-safe alphabet,
  // misplaced or excess padding, and two padded blocks joined together.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;  // none: refused
  } cases[] = {
      {"", ""},      {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"+/+/", "\xfb\xff\xbf"},
      {"QR==", {}},  {"QUJ=", {}},  {"QUI", {}},    {"QU I=", {}},   {"QUI=\n", {}},
      {"QU\nI", {}}, {"QU-_", {}},  {"Q===", {}},   {"=QUI", {}},    {"QQ==QQ==", {}},
  };
  // Every case is embedded as the bytes field of a storeBlob command.
  for (const Case& c : cases) {
    std::string command = R"({"type":"storeBlob","mimeType":"image/png","bytes":")";
    // A '\n' in the case text is written as the JSON escape \n, so the JSON string stays valid and
    // the decoder itself sees a real newline.
    for (char ch : c.text) command += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    command += "\"}";
    auto r = read(command);
    // An accepted text must give exactly the expected bytes in storeBlob and again in
    // writeTerminal's data, which shows both fields decode the same way.
    if (c.bytes) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(std::get<Command::StoreBlob>(r->value).bytes, *c.bytes) << c.text;
      // The text is copied without newline escaping. This is sound because no accepted case
      // contains a newline.
      auto w = read(R"({"type":"writeTerminal","data":")" + std::string(c.text) + "\"}");
      ASSERT_TRUE(w.has_value()) << c.text;
      EXPECT_EQ(std::get<Command::WriteTerminal>(w->value).data, *c.bytes);
    } else {
      // A refused text must make the whole request fail.
      ASSERT_FALSE(r.has_value()) << c.text;
      // The decoder's own description, with no position.
      EXPECT_EQ(r.error().line, 0u) << c.text;
      // Only a non-empty message is required, because the wording belongs to the decoder and is
      // not pinned here.
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  // bytes must be a JSON string, not an array of numbers. It is required. The array form needs
  // both mimeType and bytes.
  expect_errors({
      {R"({"type":"storeBlob","mimeType":"image/png","bytes":[65]})", "invalid type: sequence, expected a string"},
      {R"({"type":"storeBlob","mimeType":"image/png"})", "missing field `bytes`"},
      {R"(["storeBlob","image/png"])", "invalid length 1, expected struct variant Command::StoreBlob with 2 elements"},
  });
  // An unknown "name" member is ignored, and the named fields still land correctly.
  EXPECT_EQ(read_as<Command::StoreBlob>(R"({"type":"storeBlob","name":"x","mimeType":"m","bytes":"QQ=="})").mime_type,
            "m");
}

// ------------------------------------------------------------------ start and session options

TEST(CommandRead, StartAndSessionOptions) {
  // One value for each required start option. "whatever" as mode shows that mode is an unchecked
  // string at this stage.
  constexpr std::string_view required =
      R"("provider":"claude","binary":"/bin/claude","cwd":"/p","mode":"whatever","interactionMode":"build","computerUseEnabled":false)";
  // A null model reads the same as an absent one.
  auto start = read_as<Command::Start>(R"({"type":"start","options":{)" + std::string(required) + R"(,"model":null}})");
  EXPECT_EQ(start.options.provider, "claude");
  EXPECT_EQ(start.options.binary, "/bin/claude");
  EXPECT_EQ(start.options.mode, "whatever");  // spellings are checked where the agent starts
  // Every optional field left out, or given as null, stays empty.
  EXPECT_FALSE(start.options.model || start.options.reasoning_effort || start.options.service_tier ||
               start.options.context_window || start.options.agent_preset || start.options.provider_cursor);

  // providerCursor is kept as raw JSON like other opaque values. The unknown "x" member is
  // ignored.
  auto with_cursor = read_as<Command::Start>(R"({"type":"start","options":{)" + std::string(required) +
                                             R"(,"providerCursor":{"sessionId":"s","provider":"claude"},"x":[1]}})");
  ASSERT_TRUE(with_cursor.options.provider_cursor.has_value());
  EXPECT_EQ(json::to_string(*with_cursor.options.provider_cursor), R"({"sessionId":"s","provider":"claude"})");

  // Array form: all 12 option fields are given positionally in declaration order, and the final
  // null is providerCursor. The array form cannot leave out trailing optional fields (see the
  // 11-element error below).
  auto array = read_as<Command::Start>(
      R"(["start",["claude","/b","/c","auto","plan","m","high","fast","200k","preset",true,null]])");
  // The designated initializers must follow the struct's declaration order, which is also the
  // array form's order. This check therefore pins that order.
  EXPECT_EQ(array.options, (WireDriverStartOptions{.provider = "claude",
                                                   .binary = "/b",
                                                   .cwd = "/c",
                                                   .mode = "auto",
                                                   .interaction_mode = "plan",
                                                   .model = "m",
                                                   .reasoning_effort = "high",
                                                   .service_tier = "fast",
                                                   .context_window = "200k",
                                                   .agent_preset = "preset",
                                                   .computer_use_enabled = true,
                                                   .provider_cursor = std::nullopt}));

  // Only mode and interactionMode are required for session options. A null serviceTier and the
  // absent fields all read as empty.
  auto apply = read_as<Command::ApplyOptions>(
      R"({"type":"applyOptions","options":{"mode":"auto","interactionMode":"plan","serviceTier":null,"model":"m"}})");
  EXPECT_EQ(apply.options, (WireSessionOptions{.mode = "auto", .interaction_mode = "plan", .model = "m"}));

  // Start options with everything but computerUseEnabled and with the object left open, so each
  // case can append its own ending.
  const std::string start_without =
      R"({"type":"start","options":{"provider":"claude","binary":"/b","cwd":"/p","mode":"m","interactionMode":"build")";
  // contextWindow is a string, so a number is refused. provider inside start options is a plain
  // string, not the string-or-map form that probeProvider accepts. A duplicate is reported even
  // though required fields are missing too. With several fields missing, the first declared one
  // (provider) is named. Array-form start options must have exactly 12 elements, and session
  // options exactly 6.
  expect_errors({
      {start_without + "}}", "missing field `computerUseEnabled`"},
      {start_without + R"(,"computerUseEnabled":null}})", "invalid type: null, expected a boolean"},
      {R"({"type":"start","options":{"provider":"claude","binary":null}})", "invalid type: null, expected path string"},
      {start_without + R"(,"computerUseEnabled":true,"contextWindow":200000}})",
       "invalid type: integer `200000`, expected a string"},
      {R"({"type":"start","options":{"provider":{"claude":null}}})", "invalid type: map, expected a string"},
      {R"({"type":"start","options":{"mode":"a","mode":"b"}})", "duplicate field `mode`"},
      {R"({"type":"start","options":{"cwd":"/p"}})", "missing field `provider`"},
      {R"(["start",["claude","/b","/c","auto","plan",null,null,null,null,null,true]])",
       "invalid length 11, expected struct WireDriverStartOptions with 12 elements"},
      {R"(["start",["claude","/b","/c","auto","plan",null,null,null,null,null,true,null,1]])",
       "invalid length 13, expected 12 elements in sequence"},
      {R"({"type":"start","options":"x"})", "invalid type: string \"x\", expected struct WireDriverStartOptions"},
      {R"({"type":"applyOptions","options":{"mode":"auto"}})", "missing field `interactionMode`"},
      {R"({"type":"applyOptions","options":["auto","plan"]})",
       "invalid length 2, expected struct WireSessionOptions with 6 elements"},
  });
}

// Covers every accepted and refused form of a provider id, read through probeProvider and again on
// its own.
TEST(CommandRead, ProviderIds) {
  // Reads the value as the provider field of an otherwise complete probeProvider command, and
  // returns either the ProviderKind or the whole-request error.
  auto provider_of = [](std::string_view value) -> json::ParseResult<ProviderKind> {
    auto r = read(R"({"type":"probeProvider","discoverModels":false,"probeVersion":false,"provider":)" +
                  std::string(value) + "}");
    if (!r) return std::unexpected(r.error());
    return std::get<Command::ProbeProvider>(r->value).provider;
  };
  // A provider reads from its spelling as a string, or from a map with that single key whose value
  // is null or an empty object.
  EXPECT_EQ(provider_of(R"("claude")"), ProviderKind::claude);
  EXPECT_EQ(provider_of(R"({"claude":null})"), ProviderKind::claude);
  EXPECT_EQ(provider_of(R"({"pi":{}})"), ProviderKind::pi);
  EXPECT_EQ(provider_of(R"("openCode")"), ProviderKind::open_code);
  // The provider spellings in the order the "unknown variant" message lists them, which is also
  // the order of disabled_providers' error below.
  const std::array<std::string_view, 11> spellings = {"amp",      "claude", "codex", "cursor", "deepSeek", "fx",
                                                      "openCode", "grok",   "kimi",  "ohMyPi", "pi"};
  // A provider value that must be refused, with the exact error text expected.
  struct Case {
    std::string_view value;
    std::string error;
  } cases[] = {
      {R"("Claude")", "unknown variant `Claude`, expected " + one_of(spellings)},
      {R"({"pi":1})", "invalid type: integer `1`, expected unit"},
      {R"({"pi":null,"fx":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  // Each refused value is checked twice: inside the command, and on its own through
  // deserialize_provider.
  for (const Case& c : cases) {
    auto r = provider_of(c.value);
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(r.error().to_string(), c.error) << c.value;
    // The same reading stands alone.
    auto v = json::parse(c.value);
    // Reading the provider on its own must give the same message. This shows the surrounding
    // command adds nothing to the provider's error text.
    auto alone = deserialize_provider(*v);
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error().message, c.error);
  }
}

// ------------------------------------------------------------------ service commands

TEST(CommandRead, ServiceCommands) {
  // binaryOverride is optional; when absent it reads as nullopt.
  auto probe = read_as<Command::ProbeProvider>(
      R"({"type":"probeProvider","provider":"claude","discoverModels":false,"probeVersion":false})");
  EXPECT_FALSE(probe.binary_override.has_value());
  // Array form: provider, binaryOverride (null here), discoverModels and probeVersion in that
  // order.
  probe = read_as<Command::ProbeProvider>(R"(["probeProvider","codex",null,true,false])");
  EXPECT_EQ(probe.provider, ProviderKind::codex);
  EXPECT_TRUE(probe.discover_models);
  EXPECT_FALSE(probe.binary_override.has_value());
  // An empty binaryOverride is present and empty, not absent. The unknown "extra" member is
  // ignored.
  probe = read_as<Command::ProbeProvider>(
      R"({"type":"probeProvider","provider":"claude","binaryOverride":"","discoverModels":true,"probeVersion":true,"extra":[1,2]})");
  EXPECT_EQ(probe.binary_override, "");

  // fetchPlanUsage's object form may leave out both optional fields, yet its array form needs all
  // three elements (see the errors below).
  auto fetch = read_as<Command::FetchPlanUsage>(R"({"type":"fetchPlanUsage","provider":"pi"})");
  EXPECT_EQ(fetch.provider, ProviderKind::pi);
  EXPECT_FALSE(fetch.binary_override || fetch.cli_version);
  // prompt is a required boolean for probeComputerPermissions.
  EXPECT_TRUE(
      read_as<Command::ProbeComputerPermissions>(R"({"type":"probeComputerPermissions","prompt":true})").prompt);

  // Each project is a two-element array of name and path. An empty path is kept as is.
  auto skills = read_as<Command::LoadSkills>(R"({"type":"loadSkills","projects":[["web","/w"],["api",""]]})");
  EXPECT_EQ(skills.projects, (std::vector<SkillProject>{{"web", "/w"}, {"api", ""}}));
  EXPECT_TRUE(read_as<Command::LoadSkills>(R"({"type":"loadSkills","projects":[]})").projects.empty());
  // An empty dirs list is accepted.
  auto enabled = read_as<Command::SetSkillsEnabled>(R"({"type":"setSkillsEnabled","dirs":[],"enabled":true})");
  EXPECT_TRUE(enabled.dirs.empty());
  // Paths are kept as given; the relative "b" is not made absolute.
  EXPECT_EQ(read_as<Command::TrashSkills>(R"({"type":"trashSkills","dirs":["/a","b"]})").dirs,
            (std::vector<std::filesystem::path>{"/a", "b"}));

  // Settings use snake_case member names, unlike the camelCase command fields. disabled_providers
  // takes provider spellings. The unknown "theme" member is kept, not dropped.
  auto settings = read_as<Command::UpdateSettings>(
      R"({"type":"updateSettings","settings":{"computer_use_enabled":true,"disabled_providers":["fx"],"theme":"dark"}})");
  EXPECT_TRUE(settings.settings.computer_use_enabled);
  EXPECT_EQ(settings.settings.disabled_providers, std::vector<ProviderKind>{ProviderKind::fx});
  // The single unknown member, theme, is collected into extra.
  EXPECT_EQ(settings.settings.extra.size(), 1u);

  // Each skill project must be a two-element array: a map is refused as "a tuple of size 2", one
  // element reports length 1 against that tuple, and three elements give the generic
  // sequence-length message. The name must be a string, the path a path string, and projects a
  // sequence. A bad disabled provider lists every provider spelling.
  expect_errors({
      {R"({"type":"probeProvider","provider":"claude","discoverModels":false})", "missing field `probeVersion`"},
      {R"({"type":"probeProvider","provider":"claude"})", "missing field `discoverModels`"},
      {R"({"type":"probeProvider","provider":"claude","discoverModels":0,"probeVersion":true})",
       "invalid type: integer `0`, expected a boolean"},
      {R"(["probeProvider","claude",null,true])",
       "invalid length 3, expected struct variant Command::ProbeProvider with 4 elements"},
      {R"(["fetchPlanUsage","claude"])",
       "invalid length 1, expected struct variant Command::FetchPlanUsage with 3 elements"},
      {R"({"type":"probeComputerPermissions","prompt":true,"prompt":true})", "duplicate field `prompt`"},
      {R"({"type":"loadSkills","projects":[{"name":"web"}]})", "invalid type: map, expected a tuple of size 2"},
      {R"({"type":"loadSkills","projects":[["web"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"type":"loadSkills","projects":[["web","/w","x"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"loadSkills","projects":[[1,"/w"]]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"loadSkills","projects":[["web",1]]})", "invalid type: integer `1`, expected path string"},
      {R"({"type":"loadSkills","projects":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"trashSkills","dirs":["/a",2]})", "invalid type: integer `2`, expected path string"},
      {R"({"type":"setSkillsEnabled","dirs":[]})", "missing field `enabled`"},
      {R"({"type":"updateSettings","settings":[]})", "invalid type: sequence, expected struct DaemonSettings"},
      {R"({"type":"updateSettings"})", "missing field `settings`"},
      {R"({"type":"updateSettings","settings":{"disabled_providers":["nope"]}})",
       "unknown variant `nope`, expected one of `amp`, `claude`, `codex`, `cursor`, `deepSeek`, `fx`, `openCode`, "
       "`grok`, `kimi`, `ohMyPi`, `pi`"},
  });
}

// Reads the value as the window field of a loadUsageHistory command with an empty projectRoots
// list.
TEST(CommandRead, UsageWindows) {
  auto window = [](std::string_view w) -> json::ParseResult<UsageWindow> {
    auto r = read(R"({"type":"loadUsageHistory","projectRoots":[],"window":)" + std::string(w) + "}");
    if (!r) return std::unexpected(r.error());
    return std::get<Command::LoadUsageHistory>(r->value).window;
  };
  // trailingDays and months each carry a u32 in a single-key map. 4294967295 is the largest u32
  // and is accepted.
  EXPECT_EQ(window(R"({"trailingDays":30})"), (UsageWindow{UsageWindow::TrailingDays{30}}));
  EXPECT_EQ(window(R"({"months":4294967295})"), (UsageWindow{UsageWindow::Months{4294967295u}}));
  // lastMonth and thisMonth carry no value. They read from the bare name, or from a single-key map
  // whose value is null or an empty object.
  EXPECT_EQ(window(R"("lastMonth")"), (UsageWindow{UsageWindow::LastMonth{}}));
  EXPECT_EQ(window(R"({"thisMonth":null})"), (UsageWindow{UsageWindow::ThisMonth{}}));
  EXPECT_EQ(window(R"({"thisMonth":{}})"), (UsageWindow{UsageWindow::ThisMonth{}}));
  // A window value that must be refused, with its exact error text.
  struct Case {
    std::string_view window;
    std::string_view error;
  } cases[] = {
      {R"("trailingDays")", "invalid type: unit variant, expected newtype variant"},
      {R"("months")", "invalid type: unit variant, expected newtype variant"},
      {R"({"trailingDays":30,"months":2})", "invalid value: map, expected map with a single key"},
      {R"({"trailingDays":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"months":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"months":"2"})", "invalid type: string \"2\", expected u32"},
      {R"({"thisMonth":1})", "invalid type: integer `1`, expected unit"},
      {R"("nextMonth")",
       "unknown variant `nextMonth`, expected one of `trailingDays`, `months`, `thisMonth`, `lastMonth`"},
      {"30", "invalid type: integer `30`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  // Every refused window must fail the whole request with exactly that text.
  for (const Case& c : cases) {
    auto r = window(c.window);
    ASSERT_FALSE(r.has_value()) << c.window;
    EXPECT_EQ(r.error().to_string(), c.error) << c.window;
  }
  // The same forms are written back.
  EXPECT_EQ(*json::serialize(UsageWindow{UsageWindow::TrailingDays{7}}), R"({"trailingDays":7})");
  // A unit variant is written back as its bare name, not as a map with null.
  EXPECT_EQ(*json::serialize(UsageWindow{UsageWindow::ThisMonth{}}), R"("thisMonth")");
  // projectRoots and window are both required. The first case shows that projectRoots is checked
  // even when the window is present.
  expect_errors({{R"({"type":"loadUsageHistory","window":"thisMonth"})", "missing field `projectRoots`"},
                 {R"({"type":"loadUsageHistory","projectRoots":[]})", "missing field `window`"}});
}

// ------------------------------------------------------------------ task state, blobs, attachments

TEST(CommandRead, TaskStateCommands) {
  // All three lists may be empty.
  auto empty = read_as<Command::SaveTaskState>(
      R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[]})");
  EXPECT_TRUE(empty.projects.empty() && empty.live_session_ids.empty() && empty.sessions.empty());

  // A project reads from an object (the extra "x" ignored, created_at left out) or from a
  // four-element array ending in created_at. The live ids use four other UUID spellings. Session
  // records use snake_case members.
  auto state = read_as<Command::SaveTaskState>(R"({"type":"saveTaskState",
      "projects":[{"id":"$U","name":"web","path":"/w","x":1},["$V","api","/a",7]],
      "liveSessionIds":["67E55044-10B1-426F-9247-BB680E5FE0C8","67e5504410b1426f9247bb680e5fe0c8",
                        "{67e55044-10b1-426f-9247-bb680e5fe0c8}","urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"],
      "sessions":[{"id":"$U","title":"t","project_id":"$V","provider":"cursor","runtime_mode":"fullAccess",
                   "status":"idle","created_at":1,"updated_at":2}]})");
  ASSERT_EQ(state.projects.size(), 2u);
  // A project object without created_at reads it as 0.
  EXPECT_EQ(state.projects[0].created_at, 0u);
  EXPECT_EQ(state.projects[0].path, "/w");
  EXPECT_EQ(state.projects[1].created_at, 7u);
  ASSERT_EQ(state.live_session_ids.size(), 4u);
  // Uppercase, unhyphenated, braced and urn spellings all parse to the same id and print in
  // lowercase hyphenated form.
  for (const Uuid& id : state.live_session_ids) EXPECT_EQ(id.to_string(), kCommandId);
  ASSERT_EQ(state.sessions.size(), 1u);
  // A session record's provider field takes the usual provider spellings.
  EXPECT_EQ(state.sessions[0].provider, ProviderKind::cursor);
  EXPECT_EQ(state.sessions[0].title, "t");

  // The parsed sessionId prints back as kOtherId, so "$V" was expanded and parsed.
  EXPECT_EQ(read_as<Command::HydrateSession>(R"({"type":"hydrateSession","sessionId":"$V"})").session_id.to_string(),
            kOtherId);
  // An empty query and a limit of 0 are both accepted.
  auto search = read_as<Command::SearchSessionMessages>(R"({"type":"searchSessionMessages","query":"","limit":0})");
  EXPECT_EQ(search.limit, 0u);
  EXPECT_EQ(read_as<Command::ForkSessionFromResponse>(R"({"type":"forkSessionFromResponse","turnCount":2})").turn_count,
            2u);
  // Array form: the single element after the tag is turn_count.
  EXPECT_EQ(read_as<Command::RewindSessionToMessage>(R"(["rewindSessionToMessage",1])").turn_count, 1u);

  // A live id missing one hyphen fails inside the UUID parser and is compared by prefix only. A
  // session record without title reports that field. projects must be a sequence, not a map. A
  // UUID field rejects null with "expected a formatted UUID string". limit follows the usual u64
  // rules, and a duplicate query is refused.
  expect_errors({
      {R"({"type":"saveTaskState","projects":[],"sessions":[]})", "missing field `liveSessionIds`"},
      {R"({"type":"saveTaskState","projects":[{"id":"$U","name":"web"}],"liveSessionIds":[],"sessions":[]})",
       "missing field `path`"},
      {R"({"type":"saveTaskState","projects":[],"liveSessionIds":["67e55044-10b1-426f-9247bb680e5fe0c8"],"sessions":[]})",
       "UUID parsing failed: "},
      {R"({"type":"saveTaskState","projects":[],"liveSessionIds":[],"sessions":[{"id":"$U"}]})",
       "missing field `title`"},
      {R"({"type":"saveTaskState","projects":{},"liveSessionIds":[],"sessions":[]})",
       "invalid type: map, expected a sequence"},
      {R"({"type":"hydrateSession","sessionId":null})", "invalid type: null, expected a formatted UUID string"},
      {R"({"type":"searchSessionMessages","query":"q","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"searchSessionMessages","query":"q","limit":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"type":"searchSessionMessages","query":"q","limit":"10"})", "invalid type: string \"10\", expected u64"},
      {R"({"type":"searchSessionMessages","query":"q","query":"q","limit":1})", "duplicate field `query`"},
      {R"({"type":"forkSessionFromResponse"})", "missing field `turnCount`"},
  });
}

TEST(CommandRead, AttachmentCommands) {
  // Reads the value as the upload field of an importAttachment command named "n", and returns the
  // upload.
  auto upload = [](std::string_view u) {
    return read_as<Command::ImportAttachment>(R"({"type":"importAttachment","name":"n","upload":)" + std::string(u) +
                                              "}")
        .upload;
  };
  // The directory upload reads by its kind name, by index 1, or in array form with its entries
  // list.
  for (std::string_view u :
       {R"({"kind":"directory","entries":[]})", R"({"entries":[],"kind":1})", R"(["directory",[]])"}) {
    auto dir = upload(u);
    ASSERT_TRUE(std::holds_alternative<attachment_upload::Directory>(dir.value)) << u;
    EXPECT_TRUE(std::get<attachment_upload::Directory>(dir.value).entries.empty());
  }
  // Upload contents are decoded by the attachment store, not here.
  auto file = upload(R"({"kind":"file","data_base64":"not base64!"})");
  EXPECT_EQ(std::get<attachment_upload::File>(file.value).data_base64, "not base64!");
  // Directory entries read from objects with camelCase relativePath and dataBase64, or from
  // two-element arrays. An empty data text is accepted.
  auto entries = upload(R"({"kind":"directory","entries":[{"relativePath":"a/b","dataBase64":"QQ=="},["c",""]]})");
  ASSERT_EQ(std::get<attachment_upload::Directory>(entries.value).entries.size(), 2u);
  EXPECT_EQ(std::get<attachment_upload::Directory>(entries.value).entries[1].relative_path, "c");

  EXPECT_EQ(read_as<Command::ImportPathAttachment>(R"({"type":"importPathAttachment","path":"rel"})").path, "rel");
  EXPECT_EQ(read_as<Command::ReadBlob>(R"({"type":"readBlob","reference":"x"})").reference, "x");
  // Array form: reference, then path.
  auto attachment = read_as<Command::ReadAttachment>(R"(["readAttachment","orvo-attachment:1","/f"])");
  EXPECT_EQ(attachment.reference, "orvo-attachment:1");
  EXPECT_EQ(attachment.path, "/f");

  const std::string import = R"({"type":"importAttachment","name":"n","upload":)";
  // kind must be `file` or `directory`, or index 0 or 1. The file upload spells its field
  // data_base64, while directory entries spell it dataBase64, and each refuses the other spelling.
  // A bare string upload fails with the enum-level type error.
  expect_errors({
      {import + R"({"kind":"folder","entries":[]}})", "unknown variant `folder`, expected `file` or `directory`"},
      {import + R"({"kind":2}})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {import + R"({"kind":-1}})", "invalid type: integer `-1`, expected variant identifier"},
      {import + R"({"data_base64":""}})", "missing field `kind`"},
      {import + R"({"kind":"file","kind":"file"}})", "duplicate field `kind`"},
      {import + R"({"kind":"file","dataBase64":""}})", "missing field `data_base64`"},
      {import + R"({"kind":"directory","entries":[{"relativePath":"a","data_base64":""}]}})",
       "missing field `dataBase64`"},
      {import + R"(["file"]})", "invalid length 0, expected struct variant AttachmentUpload::File with 1 element"},
      {import + R"({"kind":"directory","entries":[["a"]]}})",
       "invalid length 1, expected struct AttachmentUploadEntry with 2 elements"},
      {import + R"("file"})", "invalid type: string \"file\", expected internally tagged enum AttachmentUpload"},
      {R"({"type":"importAttachment","name":"n"})", "missing field `upload`"},
      {R"({"type":"importPathAttachment","path":null})", "invalid type: null, expected path string"},
      {R"(["readAttachment","r","/f","x"])", "invalid length 3, expected 2 elements in sequence"},
  });
}

TEST(CommandRead, ComposerDraftCommands) {
  // An empty drafts object reads with both maps empty. generation is a u64 and may be 0.
  auto save = read_as<Command::SaveComposerDrafts>(R"({"type":"saveComposerDrafts","drafts":{},"generation":0})");
  EXPECT_TRUE(save.drafts.sessions.empty() && save.drafts.new_sessions.empty());
  // Two names for one UUID make one entry; the later draft wins.
  save = read_as<Command::SaveComposerDrafts>(R"({"type":"saveComposerDrafts","generation":5,"drafts":{
      "sessions":{"$U":{"text":"a"},"67E55044-10B1-426F-9247-BB680E5FE0C8":{"text":"b","x":1}},
      "new_sessions":{"$U":{}}}})");
  // generation is read even though it follows drafts.
  EXPECT_EQ(save.generation, 5u);
  ASSERT_EQ(save.drafts.sessions.size(), 1u);
  // Only one entry is left, so begin() is that merged entry.
  EXPECT_EQ(save.drafts.sessions.begin()->second.text, "b");
  ASSERT_EQ(save.drafts.new_sessions.size(), 1u);
  // An empty draft object reads as an empty draft, not as an error.
  EXPECT_TRUE(save.drafts.new_sessions.begin()->second.empty());

  // A change whose draft is absent or null reads with no draft. A change with an empty draft
  // object has a present but empty draft. Index 1 selects the session target. The array form
  // ["newSession","$V"] selects the new-session target, whose draft carries an attachment in array
  // form.
  auto changes = read_as<Command::ApplyComposerDraftChanges>(R"({"type":"applyComposerDraftChanges","changes":[
      {"target":{"type":"session","sessionId":"$U"}},
      {"target":{"type":"session","sessionId":"$U"},"draft":null},
      {"target":{"sessionId":"$U","type":1},"draft":{}},
      {"target":["newSession","$V"],"draft":{"text":"t","attachments":[["/p","@p","p",false,true,null]]}}]})");
  ASSERT_EQ(changes.changes.size(), 4u);
  EXPECT_FALSE(changes.changes[0].draft.has_value());
  EXPECT_FALSE(changes.changes[1].draft.has_value());
  ASSERT_TRUE(changes.changes[2].draft.has_value());
  EXPECT_TRUE(changes.changes[2].draft->empty());
  // The target chosen by index 1 holds the Session alternative.
  EXPECT_TRUE(std::holds_alternative<composer_draft_target::Session>(changes.changes[2].target.value));
  // The new-session target's UUID is its project_id, taken from "$V".
  EXPECT_EQ(std::get<composer_draft_target::NewSession>(changes.changes[3].target.value).project_id.to_string(),
            kOtherId);
  // The six-element array-form attachment reads with is_image set.
  EXPECT_TRUE(changes.changes[3].draft->attachments.at(0).is_image);

  const std::string apply = R"({"type":"applyComposerDraftChanges","changes":[)";
  // A session target needs sessionId, and 2 is past the two target variants. A change in array
  // form needs both target and draft. A draft's text may not be null, and changes must be a
  // sequence. A draft map key that is not a UUID fails in the UUID parser, and is compared by
  // prefix. drafts may not be null. generation follows the u64 rules and is required.
  expect_errors({
      {apply + R"({"target":{"type":"session","projectId":"$U"}}]})", "missing field `sessionId`"},
      {apply + R"({"target":{"type":2,"sessionId":"$U"}}]})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {apply + R"([{"type":"session","sessionId":"$U"}]]})",
       "invalid length 1, expected struct ComposerDraftChange with 2 elements"},
      {apply + R"({"target":["session"]}]})",
       "invalid length 0, expected struct variant ComposerDraftTarget::Session with 1 element"},
      {apply + R"({"target":{"type":"session","sessionId":"$U"},"draft":{"text":null}}]})",
       "invalid type: null, expected a string"},
      {R"({"type":"applyComposerDraftChanges","changes":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"saveComposerDrafts","drafts":{"sessions":{"x":{}}},"generation":0})", "UUID parsing failed: "},
      {R"({"type":"saveComposerDrafts","drafts":null,"generation":0})",
       "invalid type: null, expected struct ComposerDrafts"},
      {R"({"type":"saveComposerDrafts","drafts":{},"generation":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"saveComposerDrafts","drafts":{},"generation":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"saveComposerDrafts","drafts":{}})", "missing field `generation`"},
      {R"(["saveComposerDrafts",{}])",
       "invalid length 1, expected struct variant Command::SaveComposerDrafts with 2 elements"},
  });
}

// UUID texts whose fault description follows the fixed prefix are compared by prefix.
TEST(CommandRead, UuidFaultsKeepTheirPrefix) {
  // One text that is not a UUID at all and one with a missing hyphen. Both must fail with the
  // fixed prefix, whatever description follows.
  for (std::string_view text : {R"({"type":"hydrateSession","sessionId":"x"})",
                                R"({"type":"hydrateSession","sessionId":"67e55044-10b1-426f-9247bb680e5fe0c8"})"}) {
    auto r = read(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("UUID parsing failed: ")) << r.error().to_string();
  }
}

// ------------------------------------------------------------------ provider fork requests

TEST(CommandRead, ProviderForkRequests) {
  // Reads the value as the request field of a forkProviderSession command, and returns the fork
  // request or the whole-request error.
  auto request = [](std::string_view r) -> json::ParseResult<ProviderSessionForkRequest> {
    auto c = read(R"({"type":"forkProviderSession","request":)" + std::string(r) + "}");
    if (!c) return std::unexpected(c.error());
    return std::get<Command::ForkProviderSession>(std::move(c->value)).request;
  };
  // The variant at index 0 reads by name or by number. Member order is free, and resume_at reads
  // as empty whether absent or null.
  for (std::string_view r : {R"({"provider":"claude","session_id":"s","turn_count":0,"title":"t"})",
                             R"({"session_id":"s","resume_at":null,"turn_count":0,"title":"t","provider":0})"}) {
    auto claude = request(r);
    ASSERT_TRUE(claude.has_value()) << r << ": " << claude.error().to_string();
    const auto& c = std::get<ProviderSessionForkRequest::Claude>(claude->value);
    EXPECT_EQ(c.session_id, "s");
    EXPECT_FALSE(c.resume_at.has_value());
  }
  // Index 3 selects the fourth listed fork provider. Its binary path is kept as given.
  auto open_code = request(R"({"provider":3,"binary":"/oc","cwd":"/p","session_id":"s","turn_count":2})");
  ASSERT_TRUE(open_code.has_value());
  EXPECT_EQ(std::get<ProviderSessionForkRequest::OpenCode>(open_code->value).binary, "/oc");
  // The amp request carries no session_id field, so the numeric "session_id" is an ignored unknown
  // member. fork_context is optional and absent here.
  auto amp = request(R"({"provider":"amp","binary":"/a","cwd":"/p","thread_id":"T","session_id":7,"turn_count":1})");
  ASSERT_TRUE(amp.has_value()) << amp.error().to_string();
  EXPECT_FALSE(std::get<ProviderSessionForkRequest::Amp>(amp->value).fork_context.has_value());
  // Array form with four elements after the provider: binary, cwd, session id and turn count, the
  // last read as 4.
  auto grok = request(R"(["grok","/g","/p","s",4])");
  ASSERT_TRUE(grok.has_value());
  EXPECT_EQ(std::get<ProviderSessionForkRequest::Grok>(grok->value).turn_count, 4u);
  // The cursor request embeds a complete session record with snake_case members, and its id is
  // parsed as a UUID.
  auto cursor = request(R"({"provider":"cursor","turn_count":1,"source":{"id":"$U","title":"t","project_id":"$V",
      "provider":"cursor","runtime_mode":"fullAccess","status":"idle","created_at":1,"updated_at":2}})");
  ASSERT_TRUE(cursor.has_value()) << cursor.error().to_string();
  EXPECT_EQ(std::get<ProviderSessionForkRequest::Cursor>(cursor->value).source.id.to_string(), kCommandId);

  const std::string fork = R"({"type":"forkProviderSession","request":)";
  // Only five providers can fork, so "codex" and the lowercase "opencode" are refused with that
  // shorter list. 5 is one past the last fork index. Field names are snake_case here, so
  // "sessionId" does not count as session_id. The embedded session record reports its own missing
  // title. A bare string request fails with the enum-level type error.
  expect_errors({
      {fork + R"({"provider":"claude","session_id":"s","turn_count":0}})", "missing field `title`"},
      {fork + R"({"provider":"claude","sessionId":"s","turn_count":0,"title":"t"}})", "missing field `session_id`"},
      {fork + R"({"provider":"opencode"}})",
       "unknown variant `opencode`, expected one of `claude`, `amp`, `cursor`, `openCode`, `grok`"},
      {fork + R"({"provider":"codex"}})",
       "unknown variant `codex`, expected one of `claude`, `amp`, `cursor`, `openCode`, `grok`"},
      {fork + R"({"provider":5}})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {fork + R"({"provider":null}})", "invalid type: null, expected variant identifier"},
      {fork + R"({"session_id":"s"}})", "missing field `provider`"},
      {fork + R"({"provider":"grok","provider":"grok"}})", "duplicate field `provider`"},
      {fork + R"({"provider":"claude","session_id":"s","turn_count":-1,"title":"t"}})",
       "invalid value: integer `-1`, expected u64"},
      {fork + R"({"provider":"claude","session_id":"s","turn_count":2.0,"title":"t"}})",
       "invalid type: floating point `2.0`, expected u64"},
      {fork + R"({"provider":"amp","binary":"/a","cwd":"/p","thread_id":"T","fork_context":7,"turn_count":1}})",
       "invalid type: integer `7`, expected a string"},
      {fork + R"({"provider":"amp","binary":1}})", "invalid type: integer `1`, expected path string"},
      {fork + R"({"provider":"cursor","turn_count":1,"source":{"id":"$U"}}})", "missing field `title`"},
      {fork + R"(["grok","/g","/p","s"]})",
       "invalid length 3, expected struct variant ProviderSessionForkRequest::Grok with 4 elements"},
      {fork + R"(["claude","s",null,1,"t",5]})", "invalid length 5, expected 4 elements in sequence"},
      {fork + R"("claude"})",
       "invalid type: string \"claude\", expected internally tagged enum ProviderSessionForkRequest"},
      {R"(["forkProviderSession"])",
       "invalid length 0, expected struct variant Command::ForkProviderSession with 1 element"},
      {R"({"type":"forkProviderSession"})", "missing field `request`"},
  });
}

// ------------------------------------------------------------------ workspace operations

TEST(CommandRead, WorkspaceOperationTable) {
  // Reads the value as the operation field of a workspace command and returns the operation.
  auto operation = [](std::string_view op) {
    return read_as<Command::Workspace>(R"({"type":"workspace","operation":)" + std::string(op) + "}").operation;
  };
  // Unknown members such as "extra" are ignored inside an operation too.
  auto has_ref = std::get<WorkspaceOperation::HasRef>(
      operation(R"({"type":"hasRef","cwd":"/r","git_ref":"refs/x","extra":[1,2]})").value);
  EXPECT_EQ(has_ref.git_ref, "refs/x");
  auto capture = std::get<WorkspaceOperation::CaptureRef>(
      operation(R"({"git_ref":"g","type":"captureRef","cwd":"/r"})").value);
  // Index 17 is captureRef's position in the tags list below. The result must match the named form
  // field by field.
  auto by_index = std::get<WorkspaceOperation::CaptureRef>(operation(R"({"type":17,"cwd":"/r","git_ref":"g"})").value);
  EXPECT_EQ(capture.cwd, by_index.cwd);
  EXPECT_EQ(capture.git_ref, by_index.git_ref);
  // Array form: cwd, session_id and turn_count follow the tag.
  auto turn = std::get<WorkspaceOperation::CaptureTurn>(operation(R"(["captureTurn","/r","$U",4])").value);
  EXPECT_EQ(turn.turn_count, 4u);
  EXPECT_EQ(turn.session_id.to_string(), kCommandId);
  // A braced uppercase UUID, an empty cwd and the largest u64 turn count are all accepted.
  auto start = std::get<WorkspaceOperation::CaptureTurnStart>(
      operation(
          R"({"type":"captureTurnStart","cwd":"","session_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","turn_count":18446744073709551615})")
          .value);
  EXPECT_EQ(start.cwd, "");
  EXPECT_EQ(start.session_id.to_string(), kCommandId);
  EXPECT_EQ(start.turn_count, 18446744073709551615ULL);
  auto after = std::get<WorkspaceOperation::DeleteTurnRefsAfter>(
      operation(
          R"({"type":"deleteTurnRefsAfter","cwd":"/r","session_id":"$U","retained_turn_count":5,"previous_turn_count":2})")
          .value);
  EXPECT_EQ(after.retained_turn_count, 5u);
  EXPECT_EQ(after.previous_turn_count, 2u);
  // Array form: cwd, the two session ids and the count. "$V" lands in the target id.
  auto copy = std::get<WorkspaceOperation::CopySessionRefs>(operation(R"(["copySessionRefs","/r","$U","$V",3])").value);
  EXPECT_EQ(copy.target_session_id.to_string(), kOtherId);

  // The tag names and indexes of all 26 operations.
  const std::array<std::string_view, 26> tags = {"listTree",
                                                 "browseDirectory",
                                                 "readTextFile",
                                                 "writeTextFile",
                                                 "listProjectFiles",
                                                 "discoverSlashCommands",
                                                 "createProjectlessWorkspace",
                                                 "migrateProjectlessWorkspace",
                                                 "inspectBranches",
                                                 "checkoutBranch",
                                                 "createWorktree",
                                                 "inspectCommit",
                                                 "generateCommitMessage",
                                                 "commit",
                                                 "push",
                                                 "captureTurnStart",
                                                 "captureTurn",
                                                 "captureRef",
                                                 "restoreRef",
                                                 "hasRef",
                                                 "sessionTurnRefs",
                                                 "deleteRef",
                                                 "deleteTurnRefsAfter",
                                                 "deleteSessionRefs",
                                                 "copySessionRefs",
                                                 "collectReviewDiff"};
  // Each operation is read directly through WorkspaceOperation::deserialize, outside any request.
  // Its position in the tags list must equal both its variant index and the number that selects
  // it.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // The constructed texts are always valid JSON, so the parse results are dereferenced without a
    // check.
    auto by_name = WorkspaceOperation::deserialize(*json::parse("{\"type\":\"" + std::string(tags[i]) + "\"}"));
    auto by_number = WorkspaceOperation::deserialize(*json::parse("{\"type\":" + std::to_string(i) + "}"));
    // An operation whose bare tag reads must also read by number, at the same index.
    if (by_name) {
      EXPECT_EQ(by_name->value.index(), i) << tags[i];
      ASSERT_TRUE(by_number.has_value());
      EXPECT_EQ(by_number->value.index(), i) << tags[i];
    } else {
      ASSERT_FALSE(by_number.has_value()) << tags[i];
      EXPECT_EQ(by_name.error().message, by_number.error().message) << tags[i];
    }
  }
  // Only browseDirectory and createProjectlessWorkspace read with no member at all.
  EXPECT_EQ(WorkspaceOperation::deserialize(*json::parse(R"({"type":1})"))->value.index(), 1u);

  // Operation tags follow the same rules as command tags: 26 is one past the last index, names are
  // case-sensitive, a boolean is not an identifier, the tag is required, and duplicates are
  // refused. The workspace command itself needs exactly one operation. Array forms count the
  // elements after the tag, and fields keep their usual type and range checks.
  const std::string ws = R"({"type":"workspace","operation":)";
  expect_errors({
      {ws + R"({"type":26}})", "invalid value: integer `26`, expected variant index 0 <= i < 26"},
      {ws + R"({"type":"CaptureRef","cwd":"/r","git_ref":"g"}})",
       "unknown variant `CaptureRef`, expected " + one_of(tags)},
      {ws + R"({"type":true}})", "invalid type: boolean `true`, expected variant identifier"},
      {ws + R"({"cwd":"/r"}})", "missing field `type`"},
      {ws + "[]}", "missing field `type`"},
      {ws + R"({"type":"push","type":"push"}})", "duplicate field `type`"},
      {ws + R"(5})", "invalid type: integer `5`, expected internally tagged enum WorkspaceOperation"},
      {R"({"type":"workspace"})", "missing field `operation`"},
      {R"({"type":"workspace","operation":{"type":"push","cwd":"/r"},"operation":{}})", "duplicate field `operation`"},
      {ws + R"(["captureTurn","/r","$U"]})",
       "invalid length 2, expected struct variant WorkspaceOperation::CaptureTurn with 3 elements"},
      {ws + R"(["captureTurn","/r","$U",4,5]})", "invalid length 4, expected 3 elements in sequence"},
      {ws + R"(["captureTurnStart","/r"]})",
       "invalid length 1, expected struct variant WorkspaceOperation::CaptureTurnStart with 3 elements"},
      {ws + R"({"type":"captureTurnStart","cwd":"/r","session_id":"$U"}})", "missing field `turn_count`"},
      {ws + R"({"type":"captureTurnStart","cwd":"/r"}})", "missing field `session_id`"},
      {ws + R"({"type":"captureTurn","cwd":"/r","session_id":"$U","turn_count":3.0}})",
       "invalid type: floating point `3.0`, expected u64"},
      {ws + R"({"type":"captureTurn","cwd":"/r","session_id":"$U","turn_count":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {ws + R"({"type":"hasRef","cwd":null,"git_ref":"g"}})", "invalid type: null, expected path string"},
      {ws + R"({"type":"hasRef","cwd":"/r","git_ref":1}})", "invalid type: integer `1`, expected a string"},
      {ws + R"({"type":"sessionTurnRefs","cwd":"/r","session_id":5}})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {ws + R"({"type":"deleteRef","cwd":"/r","cwd":"/r","git_ref":"g"}})", "duplicate field `cwd`"},
  });
}

TEST(CommandRead, ReviewDiffSources) {
  // The unit variant staged reads from its bare name, or from a single-key map with null or an
  // empty object.
  for (std::string_view staged : {R"("staged")", R"({"staged":null})", R"({"staged":{}})"}) {
    EXPECT_EQ(review(staged).source, (ReviewDiffSource{ReviewDiffSource::Staged{}})) << staged;
  }
  // LastTurn holds the session id, the turn id and the turn count, in that order. The constants
  // always parse, so the parse results are dereferenced directly.
  const ReviewDiffSource last{ReviewDiffSource::LastTurn{*Uuid::parse(kCommandId), *Uuid::parse(kOtherId), 2}};
  // Array form inside the map: session_id ("$U"), turn_id ("$V") and turn_count.
  EXPECT_EQ(review(fill(R"({"lastTurn":["$U","$V",2]})")).source, last);
  // Object form: members in any order, and the unknown "x" is ignored.
  EXPECT_EQ(review(fill(R"({"lastTurn":{"turn_count":2,"turn_id":"$V","session_id":"$U","x":0}})")).source, last);
  // Written back in the same externally tagged form.
  EXPECT_EQ(*json::serialize(last), fill(R"({"lastTurn":{"session_id":"$U","turn_id":"$V","turn_count":2}})"));
  // A unit variant is written as its bare name.
  EXPECT_EQ(*json::serialize(ReviewDiffSource{ReviewDiffSource::Branch{}}), R"("branch")");

  const std::string op = R"({"type":"workspace","operation":{"type":"collectReviewDiff","cwd":"/r","source":)";
  // A unit variant's value must be null or an empty object. A source map must have exactly one
  // key. lastTurn needs a struct, so its bare name, a number or null are refused. Its array form
  // needs exactly three elements, its object form needs turn_id, and duplicates are refused. Names
  // are case-sensitive, and a number is not a source.
  expect_errors({
      {op + R"({"staged":1}}})", "invalid type: integer `1`, expected unit"},
      {op + R"({}}})", "invalid value: map, expected map with a single key"},
      {op + R"({"staged":null,"branch":null}}})", "invalid value: map, expected map with a single key"},
      {op + R"("lastTurn"}})", "invalid type: unit variant, expected struct variant"},
      {op + R"({"lastTurn":5}}})", "invalid type: integer `5`, expected struct variant"},
      {op + R"({"lastTurn":null}}})", "invalid type: null, expected struct variant"},
      {op + R"({"lastTurn":["$U","$V"]}}})",
       "invalid length 2, expected struct variant ReviewDiffSource::LastTurn with 3 elements"},
      {op + R"({"lastTurn":["$U","$V",2,3]}}})", "invalid length 4, expected 3 elements in sequence"},
      {op + R"({"lastTurn":{"session_id":"$U"}}}})", "missing field `turn_id`"},
      {op + R"({"lastTurn":{"turn_count":1,"turn_count":1}}}})", "duplicate field `turn_count`"},
      {op + R"("Staged"}})",
       "unknown variant `Staged`, expected one of `lastTurn`, `uncommitted`, `unstaged`, `staged`, `committed`, "
       "`branch`"},
      {op + R"(3}})", "invalid type: integer `3`, expected string or map"},
      {R"({"type":"workspace","operation":{"type":"collectReviewDiff","cwd":"/r"}})", "missing field `source`"},
  });
}

TEST(CommandRead, FileBranchAndCommitOperations) {
  // Reads the value as the operation field of a workspace command and returns the operation.
  auto operation = [](std::string_view op) {
    return read_as<Command::Workspace>(R"({"type":"workspace","operation":)" + std::string(op) + "}").operation;
  };
  // browseDirectory's path is optional: it may be absent, null, or null in array form. The array
  // form still needs that one element (see the errors below).
  for (std::string_view browse :
       {R"({"type":"browseDirectory"})", R"({"type":"browseDirectory","path":null})", R"(["browseDirectory",null])"}) {
    EXPECT_FALSE(std::get<WorkspaceOperation::BrowseDirectory>(operation(browse).value).path.has_value()) << browse;
  }
  EXPECT_EQ(std::get<WorkspaceOperation::BrowseDirectory>(operation(R"(["browseDirectory","/x"])").value).path, "/x");

  // An empty path inside expanded_paths is kept as an entry, not dropped.
  auto tree = std::get<WorkspaceOperation::ListTree>(
      operation(R"({"type":"listTree","root":"/p","expanded_paths":["src",""]})").value);
  EXPECT_EQ(tree.expanded_paths, (std::vector<std::filesystem::path>{"src", ""}));
  EXPECT_TRUE(
      std::get<WorkspaceOperation::ListTree>(operation(R"(["listTree","/p",[]])").value).expanded_paths.empty());
  // cap is a u64, so 0 is accepted.
  EXPECT_EQ(std::get<WorkspaceOperation::ListProjectFiles>(
                operation(R"({"type":"listProjectFiles","root":"/p","cap":0})").value)
                .cap,
            0u);
  // An empty relative path and empty content are both accepted.
  auto write = std::get<WorkspaceOperation::WriteTextFile>(
      operation(R"({"type":"writeTextFile","root":"/p","relative_path":"","content":""})").value);
  EXPECT_EQ(write.relative_path, "");
  EXPECT_EQ(write.content, "");

  // Array form: cwd, message, include_unstaged and push, in that order.
  auto commit = std::get<WorkspaceOperation::Commit>(operation(R"(["commit","/r","m",true,false])").value);
  EXPECT_TRUE(commit.include_unstaged);
  EXPECT_FALSE(commit.push);
  // The unknown "remote" member is ignored.
  EXPECT_EQ(std::get<WorkspaceOperation::Push>(operation(R"({"type":"push","cwd":"/r","remote":"origin"})").value).cwd,
            "/r");
  auto checkout = std::get<WorkspaceOperation::CheckoutBranch>(
      operation(R"({"type":"checkoutBranch","cwd":"/r","branch":"main","create":true})").value);
  EXPECT_TRUE(checkout.create);

  // base_branch reads as empty whether absent or null. session_id is taken from "$V", not from
  // project_id's "$U".
  for (std::string_view worktree :
       {R"({"type":"createWorktree","project_path":"/p","project_id":"$U","session_id":"$V","prompt":"fix it"})",
        R"({"type":"createWorktree","project_path":"/p","project_id":"$U","session_id":"$V","prompt":"fix it","base_branch":null})"}) {
    auto w = std::get<WorkspaceOperation::CreateWorktree>(operation(worktree).value);
    EXPECT_FALSE(w.base_branch.has_value());
    EXPECT_EQ(w.session_id.to_string(), kOtherId);
  }
  // The projectless workspace's prompt is optional and may be null, unlike createWorktree's
  // required prompt.
  EXPECT_FALSE(std::get<WorkspaceOperation::CreateProjectlessWorkspace>(
                   operation(R"({"type":"createProjectlessWorkspace","prompt":null})").value)
                   .prompt.has_value());
  // The nested invocation uses snake_case members. Its model and reasoning_effort may be null,
  // while provider and binary are required.
  auto generate = std::get<WorkspaceOperation::GenerateCommitMessage>(
      operation(
          R"({"type":"generateCommitMessage","cwd":"/p","include_unstaged":false,"invocation":{"provider":"claude","binary":"/bin/c","model":null,"reasoning_effort":null}})")
          .value);
  EXPECT_EQ(generate.invocation.provider, ProviderKind::claude);
  EXPECT_EQ(generate.invocation.binary, "/bin/c");
  // The provider field here takes the map form with an empty object, the same as the probeProvider
  // test.
  EXPECT_EQ(std::get<WorkspaceOperation::DiscoverSlashCommands>(
                operation(R"({"type":"discoverSlashCommands","provider":{"ohMyPi":{}},"project_root":"/p"})").value)
                .provider,
            ProviderKind::oh_my_pi);

  const std::string ws = R"({"type":"workspace","operation":)";
  // browseDirectory's array form needs its one element, even when that element is null. Booleans
  // refuse null and 0. commit needs message and push, and its array form needs all four elements.
  // cap follows the u64 rules, and expanded_paths must be a sequence of path strings.
  // createWorktree's prompt may not be null. A bad project_id fails in the UUID parser before the
  // missing session_id is reported, so fields are checked as they are read. An invocation in array
  // form needs four elements, and provider names are case-sensitive.
  expect_errors({
      {ws + R"(["browseDirectory"]})",
       "invalid length 0, expected struct variant WorkspaceOperation::BrowseDirectory with 1 element"},
      {ws + R"(["browseDirectory",null,1]})", "invalid length 2, expected 1 element in sequence"},
      {ws + R"({"type":"browseDirectory","path":null,"path":"/x"}})", "duplicate field `path`"},
      {ws + R"({"type":"browseDirectory","path":1}})", "invalid type: integer `1`, expected path string"},
      {ws + R"({"type":"checkoutBranch","cwd":"/r","branch":"main"}})", "missing field `create`"},
      {ws + R"({"type":"checkoutBranch","cwd":"/r","branch":"main","create":null}})",
       "invalid type: null, expected a boolean"},
      {ws + R"({"type":"checkoutBranch","cwd":"/r","branch":"main","create":0}})",
       "invalid type: integer `0`, expected a boolean"},
      {ws + R"({"type":"commit","cwd":"/r","message":"m","include_unstaged":false}})", "missing field `push`"},
      {ws + R"({"type":"commit","cwd":"/r","include_unstaged":false}})", "missing field `message`"},
      {ws + R"(["commit","/r","m",true]})",
       "invalid length 3, expected struct variant WorkspaceOperation::Commit with 4 elements"},
      {ws + R"({"type":"listProjectFiles","root":"/p","cap":-5}})", "invalid value: integer `-5`, expected u64"},
      {ws + R"({"type":"listProjectFiles","root":"/p","cap":10.0}})",
       "invalid type: floating point `10.0`, expected u64"},
      {ws + R"({"type":"listTree","root":"/p","expanded_paths":null}})", "invalid type: null, expected a sequence"},
      {ws + R"({"type":"listTree","root":"/p","expanded_paths":["a",1]}})",
       "invalid type: integer `1`, expected path string"},
      {ws + R"({"type":"createWorktree","project_path":"/p","project_id":"$U","session_id":"$V","prompt":null}})",
       "invalid type: null, expected a string"},
      {ws + R"({"type":"createWorktree","project_path":"/p","project_id":"x"}})", "UUID parsing failed: "},
      {ws + R"({"type":"createProjectlessWorkspace","prompt":3}})", "invalid type: integer `3`, expected a string"},
      {ws + R"({"type":"generateCommitMessage","cwd":"/p","include_unstaged":true,"invocation":{"provider":"claude"}}})",
       "missing field `binary`"},
      {ws + R"({"type":"generateCommitMessage","cwd":"/p","include_unstaged":true,"invocation":["claude","/b"]}})",
       "invalid length 2, expected struct AgentInvocation with 4 elements"},
      {ws + R"({"type":"discoverSlashCommands","provider":"Claude","project_root":"/p"}})",
       "unknown variant `Claude`, expected one of `amp`, `claude`, `codex`, `cursor`, `deepSeek`, `fx`, `openCode`, "
       "`grok`, `kimi`, `ohMyPi`, `pi`"},
  });
}

}  // namespace
}  // namespace orvo
