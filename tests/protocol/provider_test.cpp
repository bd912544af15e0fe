/*
 * Tests the JSON forms of ProviderResumeCursor, SessionWorkspace, ProviderKind and AgentInvocation
 * across three reader families. The text family reads straight from JSON, buffered reads a parsed
 * value through deserialize, and value reads it through from_value. Two writers produce each
 * written form, and their outputs must match; cursors must also read back to an equal value. The
 * tests pin tag spelling and order, numeric tags, array forms, dropped keys and the error text per
 * family.
 */
#include "protocol/model/provider.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

using json::Mode;

// Reads T from JSON text in one of the three reader families.
template <class T>
json::ParseResult<T> read(Mode mode, std::string_view text) {
  // The text family reads the string directly, so its errors carry a line and column. The other
  // two parse it into a value first.
  if (mode == Mode::text) return json::deserialize_json<T>(text);
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return mode == Mode::buffered ? json::deserialize<T>(*v) : json::from_value<T>(*v);
}

template <class T>
std::string error(Mode mode, std::string_view text) {
  // Returns the error text, or an empty string after recording a failure when the read
  // unexpectedly succeeds.
  auto r = read<T>(mode, text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().to_string();
}

template <class T>
std::string written_both(const T& value) {
  // Returns serialize's text, or empty if it failed. to_value is also run so the two writers can
  // be compared.
  auto s = json::serialize(value);
  EXPECT_TRUE(s.has_value());
  auto v = json::to_value(value);
  EXPECT_TRUE(v.has_value());
  // Both writers agree.
  if (s && v) {
    EXPECT_EQ(*s, json::to_string(*v));
  }
  return s.value_or("");
}

// The cursor tag order, in which openCode comes right after cursor, unlike ProviderKind order.
// Numeric tags index this list.
constexpr const char* kCursorVariants =
    "one of `amp`, `claude`, `codex`, `cursor`, `openCode`, `deepSeek`, `fx`, `grok`, `kimi`, `ohMyPi`, `pi`";

TEST(ProviderResumeCursor, ReadsAndWritesEveryShape) {
  // Each case pairs an input with its normalized output. provider is written first, an empty
  // resumeAt and unknown keys are dropped, and an empty but present forkContext is kept. The array
  // form is the tag followed by the variant's fields in order.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"provider":"claude","sessionId":"s","resumeAt":null})", R"({"provider":"claude","sessionId":"s"})"},
      {R"({"sessionId":"k","provider":"kimi"})", R"({"provider":"kimi","sessionId":"k"})"},
      {R"({"provider":"amp","threadId":"t","forkContext":""})",
       R"({"provider":"amp","threadId":"t","forkContext":""})"},
      {R"({"provider":"amp","threadId":"t"})", R"({"provider":"amp","threadId":"t"})"},
      {R"({"provider":"pi","sessionId":"s","sessionFile":"/a/b.jsonl","x":[1]})",
       R"({"provider":"pi","sessionId":"s","sessionFile":"/a/b.jsonl"})"},
      {R"(["claude","s","r"])", R"({"provider":"claude","sessionId":"s","resumeAt":"r"})"},
      {R"(["ohMyPi","s"])", R"({"provider":"ohMyPi","sessionId":"s"})"},
  };
  for (Mode mode : {Mode::text, Mode::buffered, Mode::value}) {
    for (const Case& c : cases) {
      auto cursor = read<ProviderResumeCursor>(mode, c.in);
      ASSERT_TRUE(cursor.has_value()) << c.in << ": " << cursor.error().to_string();
      EXPECT_EQ(written_both(*cursor), c.out);
      // Written text reads back to the same cursor.
      EXPECT_EQ(*json::deserialize_json<ProviderResumeCursor>(written_both(*cursor)), *cursor);
    }
  }
}

TEST(ProviderResumeCursor, Errors) {
  // Tags are case-sensitive camelCase wire names, so Claude and deepseek fail, and codex needs
  // threadId, not sessionId. Array length messages count only the fields after the tag, which is
  // why ["claude"] reports length 0.
  struct Case {
    Mode mode;
    const char* in;
    std::string error;
  } cases[] = {
      {Mode::buffered, R"({"provider":"codex","sessionId":"s"})", "missing field `threadId`"},
      {Mode::text, R"({"provider":"codex","sessionId":"s"})", "missing field `threadId` at line 1 column 36"},
      {Mode::buffered, R"({"provider":"Claude","sessionId":"s"})",
       std::string("unknown variant `Claude`, expected ") + kCursorVariants},
      {Mode::buffered, R"({"provider":"deepseek","sessionId":"s"})",
       std::string("unknown variant `deepseek`, expected ") + kCursorVariants},
      {Mode::buffered, R"({"provider":"kimi","provider":"kimi","sessionId":"s"})", "duplicate field `provider`"},
      {Mode::buffered, R"({"provider":"kimi","sessionId":"s","sessionId":"s"})", "duplicate field `sessionId`"},
      {Mode::buffered, R"({"provider":11,"sessionId":"s"})",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {Mode::text, R"({"provider":5,"sessionId":"s"})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 13"},
      {Mode::value, R"({"provider":5,"sessionId":"s"})", "invalid type: integer `5`, expected variant identifier"},
      {Mode::buffered, R"({"sessionId":"s"})", "missing field `provider`"},
      {Mode::buffered, "[]", "missing field `provider`"},
      {Mode::buffered, "null", "invalid type: null, expected internally tagged enum ProviderResumeCursor"},
      {Mode::buffered, R"(["claude"])",
       "invalid length 0, expected struct variant ProviderResumeCursor::Claude with 2 elements"},
      {Mode::buffered, R"(["codex","t","x"])", "invalid length 2, expected 1 element in sequence"},
      {Mode::buffered, R"({"provider":"codex","threadId":5})", "invalid type: integer `5`, expected a string"},
  };
  // Only the buffered family accepts a numeric tag, and 11 is out of range for the eleven cursor
  // variants. Text and value refuse any integer tag.
  for (const Case& c : cases) EXPECT_EQ(error<ProviderResumeCursor>(c.mode, c.in), c.error) << c.in;
}

TEST(ProviderResumeCursor, NumericTagFollowsCursorOrder) {
  auto c = read<ProviderResumeCursor>(Mode::buffered, R"({"provider":5,"sessionId":"s"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->provider(), ProviderKind::deep_seek);  // ProviderKind position 5 would be fx
  // After a read by index, the written form uses the tag name, not the number.
  EXPECT_EQ(written_both(*c), R"({"provider":"deepSeek","sessionId":"s"})");
}

TEST(ProviderResumeCursor, SessionIdAndProvider) {
  ProviderResumeCursor amp{cursor::Amp{"t", "ctx"}};
  // session_id gives the variant's own id field, which for Amp is its thread id.
  EXPECT_EQ(amp.session_id(), "t");
  EXPECT_EQ(amp.provider(), ProviderKind::amp);
  ProviderResumeCursor pi{cursor::Pi{"s", std::filesystem::path("/f")}};
  EXPECT_EQ(pi.session_id(), "s");
  EXPECT_EQ(pi.provider(), ProviderKind::pi);
  ProviderResumeCursor open_code{cursor::OpenCode{"o"}};
  EXPECT_EQ(open_code.provider(), ProviderKind::open_code);
}

TEST(ProviderResumeCursor, NonUtf8PathFailsTheWrite) {
  // A path byte that is not valid UTF-8 makes both writers fail, for a cursor as for a worktree
  // workspace.
  ProviderResumeCursor pi{cursor::Pi{"s", std::filesystem::path("/a\xff")}};
  auto s = json::serialize(pi);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(json::to_value(pi).has_value());
  SessionWorkspace w{workspace::Worktree{"/w\xfe", "b"}};
  EXPECT_FALSE(json::serialize(w).has_value());
}

TEST(SessionWorkspace, Shapes) {
  // local drops its path on read, so only the kind is written. newWorktree writes baseBranch only
  // when given, and worktree keys are written as kind, path, branch.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"kind":"newWorktree"})", R"({"kind":"newWorktree"})"},
      {R"({"kind":"newWorktree","baseBranch":"main"})", R"({"kind":"newWorktree","baseBranch":"main"})"},
      {R"({"kind":"local","path":"/x"})", R"({"kind":"local"})"},
      {R"({"path":"/w","kind":"worktree","branch":"b"})", R"({"kind":"worktree","path":"/w","branch":"b"})"},
      {R"(["worktree","/w","b"])", R"({"kind":"worktree","path":"/w","branch":"b"})"},
  };
  // Only the text and buffered families are run here.
  for (Mode mode : {Mode::text, Mode::buffered}) {
    for (const Case& c : cases) {
      auto w = read<SessionWorkspace>(mode, c.in);
      ASSERT_TRUE(w.has_value()) << c.in << ": " << w.error().to_string();
      EXPECT_EQ(written_both(*w), c.out);
    }
  }
  // Worktree needs both path and branch in either form, and numeric kinds range over the three
  // variants. Kind names are case-sensitive, and local accepts no array fields.
  EXPECT_EQ(error<SessionWorkspace>(Mode::buffered, "null"),
            "invalid type: null, expected internally tagged enum SessionWorkspace");
  EXPECT_EQ(error<SessionWorkspace>(Mode::buffered, R"({"kind":"worktree","branch":"b"})"), "missing field `path`");
  EXPECT_EQ(error<SessionWorkspace>(Mode::buffered, R"({"kind":"worktree"})"), "missing field `path`");
  EXPECT_EQ(error<SessionWorkspace>(Mode::buffered, R"(["worktree","/w"])"),
            "invalid length 1, expected struct variant SessionWorkspace::Worktree with 2 elements");
  EXPECT_EQ(error<SessionWorkspace>(Mode::buffered, R"({"kind":3})"),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(error<SessionWorkspace>(Mode::buffered, R"({"kind":"Local"})"),
            "unknown variant `Local`, expected one of `local`, `newWorktree`, `worktree`");
  EXPECT_EQ(error<SessionWorkspace>(Mode::buffered, R"(["local",1])"),
            "invalid length 1, expected 0 elements in sequence");
  // Index 1 is newWorktree, the second listed variant.
  auto by_index = read<SessionWorkspace>(Mode::buffered, R"({"kind":1})");
  ASSERT_TRUE(by_index.has_value());
  EXPECT_EQ(written_both(*by_index), R"({"kind":"newWorktree"})");
}

TEST(ProviderKindJson, UnitEnumShapesPerFamily) {
  // Records whether each family accepts each form. A plain string or a single-key map with a null
  // value works in all three; a single-key map with an empty object works only in buffered. A
  // wrong case, a number, an empty map or two keys work in none.
  struct Case {
    const char* in;
    bool text, buffered, value;
  } cases[] = {
      {R"("pi")", true, true, true},        {R"({"pi":null})", true, true, true},
      {R"({"pi":{}})", false, true, false}, {R"({"pi":1})", false, false, false},
      {"{}", false, false, false},          {R"("Pi")", false, false, false},
      {"3", false, false, false},           {R"({"pi":null,"fx":null})", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read<ProviderKind>(Mode::text, c.in).has_value(), c.text) << c.in;
    EXPECT_EQ(read<ProviderKind>(Mode::buffered, c.in).has_value(), c.buffered) << c.in;
    EXPECT_EQ(read<ProviderKind>(Mode::value, c.in).has_value(), c.value) << c.in;
  }
  EXPECT_EQ(error<ProviderKind>(Mode::buffered, "3"), "invalid type: integer `3`, expected string or map");
  // The text family gives a different message for a bare number than the buffered family does.
  EXPECT_EQ(error<ProviderKind>(Mode::text, "3"), "expected value at line 1 column 1");
  EXPECT_EQ(error<ProviderKind>(Mode::buffered, "{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(error<ProviderKind>(Mode::value, R"({"pi":{}})"), "invalid type: map, expected unit");
  // ProviderKind lists openCode after fx, unlike the cursor tag order above.
  EXPECT_EQ(error<ProviderKind>(Mode::buffered, R"("Pi")"),
            "unknown variant `Pi`, expected one of `amp`, `claude`, `codex`, `cursor`, `deepSeek`, `fx`, `openCode`, "
            "`grok`, `kimi`, `ohMyPi`, `pi`");
  EXPECT_EQ(*json::serialize(ProviderKind::open_code), R"("openCode")");
}

TEST(ProviderKindNames, Tables) {
  // wire_name is the camelCase tag and lower_id the all-lower-case form. from_name accepts only
  // wire names, so deepseek is refused.
  EXPECT_EQ(provider_kind::wire_name(ProviderKind::deep_seek), "deepSeek");
  EXPECT_EQ(provider_kind::lower_id(ProviderKind::deep_seek), "deepseek");
  EXPECT_EQ(provider_kind::lower_id(ProviderKind::oh_my_pi), "ohmypi");
  EXPECT_EQ(provider_kind::display_name(ProviderKind::codex), "Codex CLI");
  EXPECT_EQ(static_cast<int>(ProviderKind::open_code), 6);
  EXPECT_EQ(*provider_kind::from_name("grok"), ProviderKind::grok);
  EXPECT_TRUE(provider_kind::from_name("deepseek").error().message.starts_with("unknown variant `deepseek`"));
}

TEST(AgentInvocationJson, Reading) {
  // provider and binary are required, while model and reasoning_effort default to empty. The array
  // form needs all four, with reasoning_effort last.
  auto inv = read<AgentInvocation>(Mode::buffered, R"({"provider":"fx","binary":"/bin/fx"})");
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->provider, ProviderKind::fx);
  EXPECT_FALSE(inv->model.has_value());
  EXPECT_FALSE(inv->reasoning_effort.has_value());
  EXPECT_EQ(error<AgentInvocation>(Mode::buffered, R"({"provider":"fx"})"), "missing field `binary`");
  EXPECT_EQ(error<AgentInvocation>(Mode::buffered, R"({"binary":"b"})"), "missing field `provider`");
  EXPECT_EQ(error<AgentInvocation>(Mode::buffered, R"(["fx","/bin/fx"])"),
            "invalid length 2, expected struct AgentInvocation with 4 elements");
  auto full = read<AgentInvocation>(Mode::buffered, R"(["fx","/bin/fx",null,"high"])");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->reasoning_effort, "high");
}

}  // namespace
}  // namespace orvo
