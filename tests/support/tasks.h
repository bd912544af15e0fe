#pragma once
// Builders for the task model in tests: numbered identifiers, messages and tasks with
// the fields a store or a runtime needs filled in.

#include <array>
#include <cstdint>
#include <string>

#include "base/uuid.h"
#include "protocol/model/session.h"

namespace orvo::test_support {

// A version 4 identifier whose last byte is `n`: distinct, stable and easy to read.
inline Uuid uuid_n(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[15] = n;
  return Uuid(b);
}

inline Message message(std::string content, MessageRole role = MessageRole::user, std::uint64_t at = 1) {
  Message m;
  m.id = Uuid::new_v4();
  m.role = role;
  m.content = std::move(content);
  m.created_at = at;
  return m;
}

// A Codex task in project uuid_n(200) with `messages` user messages.
inline AgentSession task(Uuid id, std::size_t messages = 0, std::uint64_t updated_at = 100) {
  AgentSession s;
  s.id = id;
  s.project_id = uuid_n(200);
  s.title = "New task";
  s.provider = ProviderKind::codex;
  s.created_at = 10;
  s.updated_at = updated_at;
  for (std::size_t i = 0; i < messages; ++i) s.messages.push_back(message("message " + std::to_string(i)));
  return s;
}

}  // namespace orvo::test_support
