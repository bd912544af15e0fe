#pragma once
// A task's conversation: its messages, the prompts waiting to be sent, and what both
// carry as attachments.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/uuid.h"
#include "protocol/model/rows.h"

namespace orvo {

enum class MessageRole : std::uint8_t { user, assistant, system };

// A file, folder or image attached to a message. Folder and image are not exclusive.
struct MessageAttachment {
  std::filesystem::path path;
  std::string mention;
  std::string name;
  bool is_dir = false;
  bool is_image = false;
  // "orvo-blob:…" or "orvo-attachment:…" when the store holds a copy.
  std::optional<std::string> blob_reference;
  friend bool operator==(const MessageAttachment&, const MessageAttachment&) = default;
};

struct Message {
  Uuid id;
  std::optional<Uuid> turn_id;
  MessageRole role = MessageRole::user;
  std::string content;
  std::optional<std::string> display_content;
  std::vector<MessageAttachment> attachments;
  std::uint64_t created_at = 0;
  bool streaming = false;
  friend bool operator==(const Message&, const Message&) = default;
};

// A prompt waiting while a turn runs.
struct QueuedMessage {
  Uuid id;
  std::string content;
  std::optional<std::string> display_content;
  std::vector<MessageAttachment> attachments;
  std::uint64_t created_at = 0;
  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

// The attachment list as compact JSON text, "[]" when empty: the form the task store
// keeps beside each message row. Fails only on a path that is not UTF-8.
Result<void> write_attachment_list(std::string& out, const std::vector<MessageAttachment>& attachments);
Result<void> write_queued_message_list(std::string& out, const std::vector<QueuedMessage>& messages);

// Builds a task's messages from its stored message rows. Each row holds, in order: id
// (text), turn_id (text or null), role (text), content (text), display_content (text or
// null), attachments (JSON text), created_at (integer), streaming (integer). Unusable
// rows are skipped, an unreadable turn id or attachment text is dropped, and a failed
// fetch ends the list; never fails.
std::vector<Message> messages_from_rows(const RowSource& next_row);

}  // namespace orvo

namespace orvo::json {

template <>
struct Enum<MessageRole> {
  static constexpr std::string_view name = "MessageRole";
  static constexpr std::array<std::string_view, 3> names = {"user", "assistant", "system"};
};

template <>
struct Record<MessageAttachment> {
  static constexpr std::string_view name = "MessageAttachment";
  static constexpr auto fields = std::tuple{required("path", &MessageAttachment::path),
                                            required("mention", &MessageAttachment::mention),
                                            required("name", &MessageAttachment::name),
                                            required("is_dir", &MessageAttachment::is_dir),
                                            required("is_image", &MessageAttachment::is_image),
                                            optional("blob_reference", &MessageAttachment::blob_reference).skip_none()};
};

template <>
struct Record<Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{required("id", &Message::id),
                                            optional("turn_id", &Message::turn_id),
                                            required("role", &Message::role),
                                            required("content", &Message::content),
                                            optional("display_content", &Message::display_content).skip_none(),
                                            with_default("attachments", &Message::attachments).skip_empty(),
                                            required("created_at", &Message::created_at),
                                            required("streaming", &Message::streaming)};
};

template <>
struct Record<QueuedMessage> {
  static constexpr std::string_view name = "QueuedMessage";
  static constexpr auto fields = std::tuple{required("id", &QueuedMessage::id),
                                            required("content", &QueuedMessage::content),
                                            optional("display_content", &QueuedMessage::display_content).skip_none(),
                                            with_default("attachments", &QueuedMessage::attachments).skip_empty(),
                                            required("created_at", &QueuedMessage::created_at)};
};

}  // namespace orvo::json
