/*
 * Checks the JSON text that encode_payload produces for each ResponsePayload variant: the type
 * tag, the camelCase key names, and which empty members are written as null or left out. It also
 * checks how a path that is not valid UTF-8 becomes an error that reaches encode_server_message
 * too. Expected texts are compared byte for byte, so key order matters. Records of other areas,
 * such as sessions and settings, are compared against their own serializers' output instead of
 * being spelled out.
 */
#include "protocol/payload.h"

#include <gtest/gtest.h>

#include "protocol/model/fixtures.h"

#include "protocol/server_message.h"
#include "support/result.h"

namespace orvo {
namespace {

using P = ResponsePayload;

// Fixed ids used both as record fields and, spelled out, in the expected text.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kId2 = "00000000-0000-4000-8000-0000000000ab";

using test::uuid;

// Encodes p and records a test failure if encoding fails. The empty string returned then makes the
// caller's comparison fail too, instead of dereferencing an error.
std::string written(const ResponsePayload& p) {
  auto text = encode_payload(p);
  ORVO_EXPECT_OK(text);
  return text ? *text : std::string();
}

// Serializes one record on its own, giving the text a payload must embed unchanged; the result is
// empty on failure.
template <class T>
std::string record_text(const T& value) {
  auto text = json::serialize(value);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Smallest session the tests need: a fixed id and project id, a title and two timestamps, with
// everything else left at its defaults.
AgentSession small_session() {
  AgentSession s;
  s.id = uuid(kId);
  s.title = "T";
  s.project_id = uuid(kId2);
  s.created_at = 1;
  s.updated_at = 2;
  return s;
}

TEST(ResponsePayloadWriter, SimpleForms) {
  // A Claude cursor without resumeAt. cursor_value is its JSON value form, which the Cursor
  // payload carries.
  ProviderResumeCursor cursor{cursor::Claude{"s-1", std::nullopt}};
  auto cursor_value = json::to_value(cursor);
  ASSERT_TRUE(cursor_value.has_value());

  ProviderModel model;
  model.id = "m";
  model.name = "M";
  ProviderProbe probe;
  probe.provider = ProviderKind::open_code;
  probe.installed = true;
  probe.path = "/usr/bin/opencode";
  probe.models = {model};
  probe.agent_presets = {{"p", "Plan", std::nullopt, true, false}, {"c", "Mine", "by me", false, true}};

  // A Cursor payload carrying arbitrary JSON writes it back with its key order and number forms
  // unchanged. Empty optionals here are written as null, except the agent preset description and
  // the forked result's sourceResumeAt. Those keys are left out, as is an empty messageIds.
  struct Case {
    ResponsePayload payload;
    std::string json;
  };
  // The upper-case id in the second SessionRuntime case is written in the lower-case hyphenated
  // form kId. BlobData is written as padded base64, so one byte gives four characters ending in ==
  // and empty input gives an empty string. Workspace results carry their own nested type tag.
  const Case cases[] = {
      {{P::Ack{}}, R"({"type":"ack"})"},
      {{P::SessionRuntime{}}, R"({"type":"sessionRuntime","runtimeId":null,"supportsSteer":false})"},
      {{P::SessionRuntime{uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"), true}},
       std::string(R"({"type":"sessionRuntime","runtimeId":")") + kId + R"(","supportsSteer":true})"},
      {{P::Started{true}}, R"({"type":"started","supportsSteer":true})"},
      {{P::OptionsApplied{false}}, R"({"type":"optionsApplied","applied":false})"},
      {{P::Cursor{}}, R"({"type":"cursor","cursor":null})"},
      {{P::Cursor{*cursor_value}}, R"({"type":"cursor","cursor":{"provider":"claude","sessionId":"s-1"}})"},
      {{P::Cursor{*json::parse(R"({"z":1,"a":[2.5,-3,"x"]})")}},
       R"({"type":"cursor","cursor":{"z":1,"a":[2.5,-3,"x"]}})"},
      {{P::ProviderProbe{ProviderProbe{ProviderKind::codex, false, std::nullopt, {}, {}}, std::nullopt}},
       R"({"type":"providerProbe","probe":{"provider":"codex","installed":false,"path":null,"models":[],"agent_presets":[]},"version":null})"},
      {{P::ProviderProbe{probe, "1.2.3"}},
       R"({"type":"providerProbe","probe":{"provider":"openCode","installed":true,"path":"/usr/bin/opencode",)"
       R"("models":[{"id":"m","name":"M","is_default":false,"reasoning_efforts":[],"service_tiers":[],"context_windows":[]}],)"
       R"("agent_presets":[{"id":"p","name":"Plan","is_default":true,"is_custom":false},)"
       R"({"id":"c","name":"Mine","description":"by me","is_default":false,"is_custom":true}]},"version":"1.2.3"})"},
      {{P::PlanUsage{}}, R"({"type":"planUsage","usage":null})"},
      {{P::PlanUsage{PlanUsage{"Pro", {{"Weekly", 42.0, 1767225600}}}}},
       R"({"type":"planUsage","usage":{"planLabel":"Pro","windows":[{"label":"Weekly","percent":42.0,"resetsAt":1767225600}]}})"},
      {{P::ComputerPermissions{{true, false}}},
       R"({"type":"computerPermissions","permissions":{"screenRecording":true,"accessibility":false}})"},
      {{P::SkillsCatalog{*json::parse(R"({"skills":[{"name":"s"}],"errors":[]})")}},
       R"({"type":"skillsCatalog","catalog":{"skills":[{"name":"s"}],"errors":[]}})"},
      {{P::TaskState{{{uuid(kId), "Orvo", "/src/orvo", 0}}, {}, "/home/u", std::nullopt}},
       std::string(R"({"type":"taskState","projects":[{"id":")") + kId +
           R"(","name":"Orvo","path":"/src/orvo","created_at":0}],"sessions":[],"defaultCwd":"/home/u","projectlessRoot":null})"},
      {{P::TaskState{{}, {}, "/", "/home/u/.orvo/projects"}},
       R"({"type":"taskState","projects":[],"sessions":[],"defaultCwd":"/","projectlessRoot":"/home/u/.orvo/projects"})"},
      {{P::TaskStateSaved{}}, R"({"type":"taskStateSaved","sessions":[]})"},
      {{P::Session{}}, R"({"type":"session","session":null})"},
      {{P::SessionMessageMatches{{{uuid(kId), MessageRole::assistant, "a \"quoted\"\nsnippet"}}}},
       std::string(R"({"type":"sessionMessageMatches","matches":[{"session_id":")") + kId +
           R"(","source":"assistant","snippet":"a \"quoted\"\nsnippet"}]})"},
      {{P::SessionMessageMatches{}}, R"({"type":"sessionMessageMatches","matches":[]})"},
      {{P::ComposerDrafts{}}, R"({"type":"composerDrafts","drafts":{}})"},
      {{P::BlobStored{"orvo-blob:ab12.png", "/data/blobs/ab/ab12.png"}},
       R"({"type":"blobStored","reference":"orvo-blob:ab12.png","path":"/data/blobs/ab/ab12.png"})"},
      {{P::AttachmentStored{
           {std::string("orvo-attachment:") + kId + "/a.txt", "/data/attachments/a.txt", "a.txt", false}}},
       std::string(R"({"type":"attachmentStored","attachment":{"reference":"orvo-attachment:)") + kId +
           R"(/a.txt","path":"/data/attachments/a.txt","name":"a.txt","isDir":false}})"},
      {{P::BlobData{"abc"}}, R"({"type":"blobData","bytes":"YWJj"})"},
      {{P::BlobData{"a"}}, R"({"type":"blobData","bytes":"YQ=="})"},
      {{P::BlobData{"ab"}}, R"({"type":"blobData","bytes":"YWI="})"},
      {{P::BlobData{""}}, R"({"type":"blobData","bytes":""})"},
      {{P::BlobData{std::string("\xff\x00\xfe", 3)}}, R"({"type":"blobData","bytes":"/wD+"})"},
      {{P::ProviderSessionForked{{cursor, {}, std::nullopt}}},
       R"({"type":"providerSessionForked","result":{"cursor":{"provider":"claude","sessionId":"s-1"}}})"},
      {{P::ProviderSessionForked{{ProviderResumeCursor{cursor::Amp{"T-1", std::nullopt}}, {{"m1", "m2"}}, "r-7"}}},
       R"({"type":"providerSessionForked","result":{"cursor":{"provider":"amp","threadId":"T-1"},)"
       R"("messageIds":{"m1":"m2"},"sourceResumeAt":"r-7"}})"},
      {{P::Workspace{{WorkspaceResult::Branches{}}}},
       R"({"type":"workspace","result":{"type":"branches","snapshot":null}})"},
      {{P::Workspace{{WorkspaceResult::Ack{}}}}, R"({"type":"workspace","result":{"type":"ack"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.payload), c.json);
}

TEST(ResponsePayloadWriter, RecordsOfOtherAreasAreWrittenByTheirOwnWriters) {
  const AgentSession session = small_session();
  // Each session-bearing payload's expected text is built around this serialized session, so only
  // the envelope keys are really checked here.
  const std::string task = record_text(session);

  EXPECT_EQ(written({P::Session{session}}), R"({"type":"session","session":)" + task + "}");
  EXPECT_EQ(written({P::TaskStateSaved{{session, session}}}),
            R"({"type":"taskStateSaved","sessions":[)" + task + "," + task + "]}");
  // The warning members are written as null when empty and as a string when set.
  EXPECT_EQ(written({P::SessionForked{session, std::nullopt}}),
            R"({"type":"sessionForked","session":)" + task + R"(,"checkpointWarning":null})");
  EXPECT_EQ(written({P::SessionRewound{session, std::nullopt}}),
            R"({"type":"sessionRewound","session":)" + task + R"(,"cleanupWarning":null})");
  EXPECT_EQ(written({P::SessionRewound{session, "could not clean up"}}),
            R"({"type":"sessionRewound","session":)" + task + R"(,"cleanupWarning":"could not clean up"})");

  DaemonSettings settings;
  settings.computer_use_enabled = true;
  settings.disabled_providers = {ProviderKind::grok};
  // The Settings payload must embed exactly what settings.serialize(false) produces.
  auto settings_text = settings.serialize(false);
  ASSERT_TRUE(settings_text.has_value());
  EXPECT_EQ(written({P::Settings{settings}}), R"({"type":"settings","settings":)" + *settings_text + "}");

  ComposerDrafts drafts;
  // A session-targeted draft lands under sessions, keyed by the session id. The draft's empty
  // second member is left out of the draft object.
  drafts.set(ComposerDraftTarget{composer_draft_target::Session{uuid(kId)}}, ComposerDraft{"hello", {}});
  EXPECT_EQ(written({P::ComposerDrafts{drafts}}),
            std::string(R"({"type":"composerDrafts","drafts":{"sessions":{")") + kId + R"(":{"text":"hello"}}}})");

  UsageHistory history;
  history.window = UsageWindow{UsageWindow::TrailingDays{30}};
  // The days are written as year-month-day strings and the 500 ns scan duration as secs 0, nanos
  // 500. Every unset count and share is written as zero and every list as empty.
  history.since_day = std::chrono::year{2025} / 2 / 6;
  history.until_day = std::chrono::year{2025} / 3 / 7;
  history.pricing = PricingStatus::cached;
  history.scan_duration = std::chrono::nanoseconds{500};
  EXPECT_EQ(
      written({P::UsageHistory{history}}),
      R"({"type":"usageHistory","history":{"window":{"trailingDays":30},"sinceDay":"2025-02-06","untilDay":"2025-03-07",)"
      R"("totals":{"uncachedInput":0,"cachedInput":0,"cacheCreation":0,"output":0,"reasoning":0},"totalTokens":0,)"
      R"("costUsd":0.0,"records":0,"sessions":0,"providers":[],"models":[],"daily":[],"months":[],"projects":[],)"
      R"("quality":{"providerReportedShare":0.0,"modelPricedShare":0.0,"unpricedShare":0.0,"cacheSavingsUsd":0.0},)"
      R"("pricing":"cached","scannedFiles":0,"skippedFiles":0,"errors":[],"scanDuration":{"secs":0,"nanos":500}}})");
}

// The attachment, queued-message and status members inside a written task.
TEST(ResponsePayloadWriter, TaskMembersFollowThePayloadRules) {
  // A waiting session with one message holding two attachments, plus one queued message, checks
  // member names and optional keys inside the written session.
  AgentSession session = small_session();
  session.status = SessionStatus::waiting;
  Message message;
  message.id = uuid(kId2);
  message.content = "see";
  // The first attachment has no blob reference, and the expected text below leaves its
  // blob_reference key out.
  message.attachments = {{"/p/a.png", "@a.png", "a.png", false, true, std::nullopt},
                         {"/p/dir", "@dir", "dir", true, false, "orvo-blob:ff"}};
  session.messages = {message};
  QueuedMessage queued;
  queued.id = uuid(kId);
  queued.content = "c";
  queued.created_at = 5;
  session.queued_messages = {queued};

  const std::string text = written({P::Session{session}});
  // Session status is written as a lower-case name.
  EXPECT_NE(text.find(R"("status":"waiting")"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          R"("attachments":[{"path":"/p/a.png","mention":"@a.png","name":"a.png","is_dir":false,"is_image":true},)"
          R"({"path":"/p/dir","mention":"@dir","name":"dir","is_dir":true,"is_image":false,"blob_reference":"orvo-blob:ff"}])"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string(R"("queued_messages":[{"id":")") + kId + R"(","content":"c","created_at":5}])"),
            std::string::npos)
      << text;

  // With both lists emptied, the queued_messages and attachments keys must vanish entirely rather
  // than be written as empty arrays.
  session.queued_messages.clear();
  session.messages[0].attachments.clear();
  const std::string bare = written({P::Session{session}});
  EXPECT_EQ(bare.find("queued_messages"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("attachments"), std::string::npos) << bare;
}

TEST(ResponsePayloadWriter, PathThatIsNotUtf8IsReportedToTheCaller) {
  // These bytes are not valid UTF-8, so a path built from them cannot be written as a JSON string.
  const std::filesystem::path bad = std::string("/home/\xc3\x28");
  Project project{uuid(kId), "p", bad, 0};
  AgentSession session = small_session();
  QueuedMessage queued;
  queued.attachments = {{bad, "@x", "x", false, false, std::nullopt}};
  session.queued_messages = {queued};

  // Each payload carries the bad path in a different member. These are the default cwd, the
  // projectless root, a project, a queued message attachment, a stored blob, a stored attachment,
  // a probe and a projectless workspace.
  const ResponsePayload payloads[] = {
      {P::TaskState{{}, {}, bad, std::nullopt}},
      {P::TaskState{{}, {}, "/", bad}},
      {P::TaskState{{project}, {}, "/", std::nullopt}},
      {P::Session{session}},
      {P::BlobStored{"orvo-blob:x", bad}},
      {P::AttachmentStored{{"orvo-attachment:x", bad, "x", true}}},
      {P::ProviderProbe{ProviderProbe{ProviderKind::pi, true, bad, {}, {}}, std::nullopt}},
      {P::Workspace{{WorkspaceResult::ProjectlessWorkspace{bad}}}},
  };
  for (const ResponsePayload& p : payloads) {
    auto text = encode_payload(p);
    ASSERT_FALSE(text.has_value());
    // Every case must fail with this same message instead of producing text.
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");

    // The same failure reaches whoever writes the whole response.
    auto frame = server::encode_server_message({server::Response{uuid(kId), p}});
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message(), "path contains invalid UTF-8 characters");
  }

  // A failure while writing leaves the text being appended to as it was.
  std::string out = R"({"payload":)";
  // serialize with an output string appends to it. On failure, out must still hold only the prefix
  // placed there beforehand.
  ASSERT_FALSE(json::serialize(out, ResponsePayload{P::BlobStored{"r", bad}}).has_value());
  EXPECT_EQ(out, R"({"payload":)");
}

TEST(ResponsePayloadWriter, InsideTheResponseEnvelope) {
  // An ok response nests the payload under outcome next to its status, with requestId beside
  // outcome.
  auto frame = server::encode_server_message({server::Response{uuid(kId), ResponsePayload{P::Ack{}}}});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, std::string(R"({"type":"response","requestId":")") + kId +
                        R"(","outcome":{"status":"ok","payload":{"type":"ack"}}})");
}

}  // namespace
}  // namespace orvo
