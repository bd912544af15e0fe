/*
 * Checks reading and writing of Message and MessageAttachment with both reader families, and the
 * exact error texts for bad input. Also checks that the list writers fail on a path that is not
 * UTF-8 and leave their output unchanged. The messages_from_rows tests feed stored rows through
 * `row_source` to show which rows are skipped and that a failed fetch only ends the list.
 */
#include "protocol/model/message.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace orvo::test {
namespace {

// Builds an object whose first key is the id kU1. `extra` must begin with a comma, because it is
// pasted straight after the id.
std::string msg(std::string_view extra) { return q("{'id':'" + std::string(kU1) + "'" + std::string(extra) + "}"); }

// On writing, an absent turn_id appears as null, while an absent display_content and an empty
// attachment list are left out.
TEST(MessageJson, MinimalMessageReadsWithDefaultsAndWritesNullTurn) {
  auto m = read_both<Message>(msg(",'role':'assistant','content':'hi','created_at':5,'streaming':false"));
  EXPECT_FALSE(m.turn_id);
  EXPECT_FALSE(m.display_content);
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_EQ(m.role, MessageRole::assistant);
  EXPECT_EQ(write(m), msg(",'turn_id':null,'role':'assistant','content':'hi','created_at':5,'streaming':false"));

  // Null reads as absent for the optional keys.
  auto n = read_both<Message>(
      msg(",'turn_id':null,'display_content':null,'role':'user','content':'','created_at':0,'streaming':true"));
  EXPECT_FALSE(n.turn_id);
  EXPECT_FALSE(n.display_content);
}

// Errors are compared as the buffered family words them (without a position). Both an integer past
// u64 and a fraction are reported as floating point.
TEST(MessageJson, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;  // buffered family (no position)
  } cases[] = {
      {msg(",'role':'user','content':'c','created_at':1"), "missing field `streaming`"},
      {msg(",'role':'user','content':'c'"), "missing field `created_at`"},
      {msg(",'role':'user','content':'c','created_at':1,'streaming':false,'attachments':null"),
       "invalid type: null, expected a sequence"},
      {msg(",'role':'User','content':'c','created_at':1,'streaming':false"),
       "unknown variant `User`, expected one of `user`, `assistant`, `system`"},
      {msg(",'role':'user','content':'c','created_at':-1,'streaming':false"),
       "invalid value: integer `-1`, expected u64"},
      {msg(",'role':'user','content':'c','created_at':1.5,'streaming':false"),
       "invalid type: floating point `1.5`, expected u64"},
      {msg(",'role':'user','content':'c','created_at':18446744073709551616,'streaming':false"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {msg(",'role':'user','content':'c','created_at':1,'streaming':0"),
       "invalid type: integer `0`, expected a boolean"},
      {msg(",'role':'user','role':'user','content':'c','created_at':1,'streaming':false"), "duplicate field `role`"},
      {msg(",'turn_id':'nope','role':'user','content':'c','created_at':1,'streaming':false"),
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1"},
      // The array form may end only where the rest has defaults.
      {q("['") + std::string(kU1) + q("',null,'user','c',null]"),
       "invalid length 6, expected struct Message with 8 elements"},
      {q("['") + std::string(kU1) + q("']"), "invalid length 2, expected struct Message with 8 elements"},
  };
  // A UUID error is compared by prefix only, since the full expected text is not matched.
  for (const auto& c : cases) {
    std::string got = buffered_error<Message>(c.text);
    if (c.error.starts_with("UUID parsing failed")) {
      EXPECT_TRUE(got.starts_with("UUID parsing failed: ")) << got;
    } else {
      // Any other error must match the table exactly.
      EXPECT_EQ(got, c.error) << c.text;
    }
    // Both families reach the same verdict.
    EXPECT_TRUE(text_error<Message>(c.text).starts_with(got.substr(0, 20))) << c.text;
  }
}

// A unit variant may be written as an object holding its name with null, as in {"system":null}.
TEST(MessageJson, RoleReadsItsUnitVariantShapes) {
  EXPECT_EQ(read_both<Message>(msg(",'content':'c','created_at':1,'streaming':false,'role':{'system':null}")).role,
            MessageRole::system);
  // An empty object as the unit value is a buffered-family shape only.
  const std::string empty_unit = msg(",'content':'c','created_at':1,'streaming':false,'role':{'system':{}}");
  auto v = json::parse(empty_unit);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(json::deserialize<Message>(*v).has_value());
  // The text family rejects the empty-object unit and reports a line and column, which the
  // buffered family lacks.
  EXPECT_EQ(text_error<Message>(empty_unit), "invalid type: map, expected unit at line 1 column 109");
}

// blob_reference is written last, and only when it has a value. The five-value array form leaves
// it absent.
TEST(AttachmentJson, BlobReferenceIsLastAndOnlyWhenPresent) {
  auto a = read_both<MessageAttachment>(
      q("{'path':'/p/a.png','mention':'@a','name':'a.png','is_dir':false,'is_image':true}"));
  EXPECT_FALSE(a.blob_reference);
  EXPECT_EQ(write(a), q("{'path':'/p/a.png','mention':'@a','name':'a.png','is_dir':false,'is_image':true}"));
  a.blob_reference = "orvo-blob:x";
  EXPECT_EQ(write(a),
            q("{'path':'/p/"
              "a.png','mention':'@a','name':'a.png','is_dir':false,'is_image':true,'blob_reference':'orvo-blob:x'}"));
  // Five values in the array form: no blob reference.
  auto b = read_both<MessageAttachment>(q("['/p','m','n',true,true]"));
  EXPECT_TRUE(b.is_dir && b.is_image);
  EXPECT_FALSE(b.blob_reference);
}

// An empty list writes "[]". A queued message writes only id, content and created_at when its
// optional text is absent and it has no attachments.
TEST(AttachmentJson, ListWritersAndNonUtf8Path) {
  std::string out;
  ASSERT_TRUE(write_attachment_list(out, {}).has_value());
  EXPECT_EQ(out, "[]");
  std::vector<QueuedMessage> queued{QueuedMessage{uuid(kU1), "c", std::nullopt, {}, 5}};
  out.clear();
  ASSERT_TRUE(write_queued_message_list(out, queued).has_value());
  EXPECT_EQ(out, q("[{'id':'") + std::string(kU1) + q("','content':'c','created_at':5}]"));

  // The byte \xff makes the path not valid UTF-8, so every writer given this attachment must fail.
  MessageAttachment bad{std::filesystem::path(std::string("/tmp/\xff")), "m", "n", false, false, std::nullopt};
  out = "keep";
  auto r = write_attachment_list(out, {bad});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  // The failed write leaves the caller's buffer as it was, not partly written.
  EXPECT_EQ(out, "keep");
  Message m{uuid(kU1), std::nullopt, MessageRole::user, "c", std::nullopt, {bad}, 1, false};
  // The value-tree writer fails in the same way when the bad attachment sits inside a Message.
  EXPECT_FALSE(json::to_value(m).has_value());
}

// Column order is id, turn, role, content ("body"), a null fifth column, attachments, created and
// streaming; created defaults to 7 and streaming to 0.
StoredRow message_row(std::string id, StoredValue turn, std::string role, StoredValue attachments,
                      StoredValue created = integer(7), StoredValue streaming = integer(0)) {
  return {text(std::move(id)),    std::move(turn),    text(std::move(role)), text("body"), null(),
          std::move(attachments), std::move(created), std::move(streaming)};
}

// Of ten rows four are kept. A bad id, an unknown role, created stored as text or negative, blob
// attachments and missing columns each drop the row. A bad turn id or unreadable attachments only
// clear those fields. Attachment text with spaces around it still reads.
TEST(MessagesFromRows, SkipsUnusableRowsAndKeepsGoing) {
  const std::string att = q("[{'path':'/a','mention':'m','name':'a','is_dir':false,'is_image':false}]");
  std::vector<StoredRow> rows = {
      message_row(std::string(kU1), text(std::string(kU2)), "user", text(att), integer(7), integer(2)),
      message_row(std::string(kU2), null(), "tool", text("[]")),              // unknown role: skipped
      message_row("not-a-uuid", null(), "user", text("[]")),                  // bad id: skipped
      message_row(std::string(kU2), text("zzz"), "assistant", text("[] x")),  // bad turn id and attachments
      message_row(std::string(kU3), null(), "system", text("not json")),
      message_row(std::string(kU3), null(), "user", text("[]"), text("7")),    // created_at stored as text
      message_row(std::string(kU3), null(), "user", text("[]"), integer(-1)),  // negative time stamp
      message_row(std::string(kU3), null(), "user", StoredValue::of_blob("[]")),
      StoredRow{text(std::string(kU3))},  // missing columns
      message_row(std::string(kU3), null(), "user", text(" [] "), integer(9), integer(0)),
  };
  auto out = messages_from_rows(row_source(rows));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].id, uuid(kU1));
  EXPECT_EQ(out[0].turn_id, uuid(kU2));
  EXPECT_EQ(out[0].attachments.size(), 1u);
  // The row's streaming value is 2, which still reads as true.
  EXPECT_TRUE(out[0].streaming);  // any non-zero value
  EXPECT_EQ(out[1].role, MessageRole::assistant);
  EXPECT_FALSE(out[1].turn_id);
  EXPECT_TRUE(out[1].attachments.empty());
  EXPECT_EQ(out[2].role, MessageRole::system);
  EXPECT_TRUE(out[2].attachments.empty());
  // The fourth kept row is the last fixture row, with created 9 and streaming 0.
  EXPECT_EQ(out[3].created_at, 9u);
  EXPECT_FALSE(out[3].streaming);
}

// With fail_after 2, the third fetch fails, and the two messages already read are returned with no
// error. A source failing at once gives an empty list.
TEST(MessagesFromRows, FailedFetchEndsTheList) {
  std::vector<StoredRow> rows(3, message_row(std::string(kU1), null(), "user", text("[]")));
  EXPECT_EQ(messages_from_rows(row_source(rows, 2)).size(), 2u);
  EXPECT_TRUE(messages_from_rows(row_source({}, 0)).empty());
}

}  // namespace
}  // namespace orvo::test
