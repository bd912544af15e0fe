/*
 * Builds Message values from stored message rows, and writes attachment and queued-message lists
 * as JSON through the shared record codecs. messages_from_rows pulls rows until the source yields
 * none or an error. message_from_row reads eight columns by position and drops a row whose
 * required value is unreadable.
 */
#include "protocol/model/message.h"

namespace orvo {

Result<void> write_attachment_list(std::string& out, const std::vector<MessageAttachment>& attachments) {
  return json::serialize(out, attachments);
}

Result<void> write_queued_message_list(std::string& out, const std::vector<QueuedMessage>& messages) {
  return json::serialize(out, messages);
}

namespace {

std::optional<Message> message_from_row(const StoredRow& row) {
  auto id = rows::text(row, 0);
  auto turn_id = rows::nullable_text(row, 1);
  auto role = rows::text(row, 2);
  auto content = rows::text(row, 3);
  auto display_content = rows::nullable_text(row, 4);
  auto attachments = rows::text(row, 5);
  // A negative time stamp is unreadable like any value of the wrong type.
  auto created_at = rows::unsigned_integer(row, 6);
  auto streaming = rows::integer(row, 7);
  // Every column must read, the nullable ones included (a null still counts as read), so one bad
  // column drops the whole row.
  if (!id || !turn_id || !role || !content || !display_content || !attachments || !created_at || !streaming) {
    return std::nullopt;
  }
  auto uuid = Uuid::parse(*id);
  if (!uuid) return std::nullopt;
  auto parsed_role = json::enum_from_name<MessageRole>(*role);
  if (!parsed_role) return std::nullopt;

  Message m;
  m.id = *uuid;
  // A turn id that is null or not a UUID leaves turn_id empty rather than dropping the message.
  if (*turn_id) {
    if (auto t = Uuid::parse(**turn_id)) m.turn_id = *t;
  }
  m.role = *parsed_role;
  m.content = std::move(*content);
  m.display_content = std::move(*display_content);
  // Attachment text that does not parse leaves the list empty and keeps the message.
  if (auto list = json::deserialize_json<std::vector<MessageAttachment>>(*attachments)) {
    m.attachments = std::move(*list);
  }
  m.created_at = *created_at;
  m.streaming = *streaming != 0;
  return m;
}

}  // namespace

std::vector<Message> messages_from_rows(const RowSource& next_row) {
  std::vector<Message> out;
  while (true) {
    auto row = next_row();
    if (!row || !*row) break;
    if (auto m = message_from_row(**row)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace orvo
