#include "protocol/client_message.h"

#include <algorithm>
#include <optional>

namespace orvo {

namespace {

using json::ParseError;
using json::Parser;

std::unexpected<ParseError> fail_at(const Parser& p, std::string message) {
  return std::unexpected(p.error_here(std::move(message)));
}

// Reads the tag value where it stands in the text, so that its errors carry the
// position of the tag.
json::ParseResult<std::size_t> read_tag(Parser& p) {
  int c = p.peek_non_ws();
  if (c == '{' || c == '[') {
    // A container is refused before it is read.
    return fail_at(p,
                   std::string("invalid type: ") + (c == '{' ? "map" : "sequence") + ", expected variant identifier");
  }
  auto v = p.value();
  if (!v) return std::unexpected(std::move(v.error()));
  std::size_t index = 0;
  json::Ctx cx{json::Mode::text};
  const auto& tags = json::Union<ClientMessage>::tags;
  if (auto st = json::detail::read_tag(*v, index, tags.data(), tags.size(), false, cx); !st) {
    return fail_at(p, std::move(st.error().message));
  }
  return index;
}

// A save sends every task back, and building the tree of the whole list costs more than
// reading the tasks: so the elements of a command's "sessions" array are read straight
// from the text into tasks, with no tree at all. This is a fast path only: it gives no
// answer of its own to a malformed request, nor to a task it leaves to the tree reader
// (any of these sends the text again through the whole-tree reader), so every answer
// stays the same.
json::ParseResult<void> read_sessions(Parser& p, std::vector<AgentSession>& out) {
  if (auto r = p.enter(); !r) return r;
  if (p.peek_non_ws() == ']') {
    p.advance();
    p.leave();
    return {};
  }
  const std::size_t first = p.offset();
  for (;;) {
    // Grown to what the rest of the text holds at the tasks' average size so far: growing
    // by doubling moves every task again and again, each time into fresh pages.
    if (out.size() == out.capacity()) {
      const std::size_t read = p.offset() - first;
      const std::size_t left = p.text().size() - p.offset();
      const std::size_t expected = read == 0 ? 0 : out.size() * (left / read) + out.size() * (left % read) / read;
      out.reserve(out.size() + std::max(expected + expected / 8 + 16, out.size() / 2));
    }
    if (!json::AgentSessionCodec::read_direct(p, out.emplace_back())) return fail_at(p, "");
    const int sep = p.peek_non_ws();
    if (sep == ',') {
      p.advance();
      continue;
    }
    if (sep != ']') return fail_at(p, "");
    p.advance();
    p.leave();
    return {};
  }
}

// The value of the envelope's "command" member; an object's first "sessions" array is
// read into `sessions` and stands in the tree as an empty array.
json::ParseResult<json::Value> read_command(Parser& p, std::optional<std::vector<AgentSession>>& sessions) {
  if (p.peek_non_ws() != '{') return p.value();
  if (auto r = p.enter(); !r) return std::unexpected(std::move(r.error()));
  json::Object members;
  if (p.peek_non_ws() == '}') {
    p.advance();
  } else {
    for (;;) {
      if (p.peek_non_ws() != '"') return fail_at(p, "");
      auto key = p.string();
      if (!key) return std::unexpected(std::move(key.error()));
      if (p.peek_non_ws() != ':') return fail_at(p, "");
      p.advance();
      if (*key == "sessions" && !sessions && p.peek_non_ws() == '[') {
        if (auto r = read_sessions(p, sessions.emplace()); !r) return std::unexpected(std::move(r.error()));
        members.push_back(json::Member{std::move(*key), json::Value(json::Array{})});
      } else {
        auto v = p.value();
        if (!v) return std::unexpected(std::move(v.error()));
        members.push_back(json::Member{std::move(*key), std::move(*v)});
      }
      const int sep = p.peek_non_ws();
      if (sep == ',') {
        p.advance();
        continue;
      }
      if (sep != '}') return fail_at(p, "");
      p.advance();
      break;
    }
  }
  p.leave();
  return json::Value(std::move(members));
}

// Reads the message; with `sessions`, the command's task list as above.
json::ParseResult<ClientMessage> read_message(std::string_view text,
                                              std::optional<std::vector<AgentSession>>* sessions);

}  // namespace

json::ParseResult<ClientMessage> ClientMessage::parse(std::string_view text) {
  std::optional<std::vector<AgentSession>> sessions;
  auto fast = read_message(text, &sessions);
  if (fast && !sessions) return fast;
  if (fast) {
    auto* request = std::get_if<Request>(&fast->value);
    auto* save = request != nullptr ? std::get_if<Command::SaveTaskState>(&request->command.value) : nullptr;
    if (save != nullptr) {
      save->sessions = std::move(*sessions);
      return fast;
    }
  }
  return read_message(text, nullptr);
}

namespace {

json::ParseResult<ClientMessage> read_message(std::string_view text,
                                              std::optional<std::vector<AgentSession>>* sessions) {
  // Values the daemon keeps for the app (the settings' unknown keys) come back as the
  // app wrote them; typed fields read such a number as they would read a double.
  Parser p(text);
  p.keep_big_integers();
  int c = p.peek_non_ws();
  if (c < 0) return std::unexpected(p.error_peek("EOF while parsing a value"));
  std::size_t index = 0;
  ClientMessage out;
  json::Ctx cx{json::Mode::buffered};
  json::Status st;
  if (c == '{') {
    if (auto r = p.enter(); !r) return std::unexpected(std::move(r.error()));
    json::Object kept;
    bool have_tag = false;
    if (p.peek_non_ws() == '}') {
      p.advance();
    } else {
      for (;;) {
        int k = p.peek_non_ws();
        if (k < 0) return std::unexpected(p.error_peek("EOF while parsing an object"));
        if (k != '"') return std::unexpected(p.error_peek("key must be a string"));
        auto key = p.string();
        if (!key) return std::unexpected(std::move(key.error()));
        int colon = p.peek_non_ws();
        if (colon != ':') {
          return std::unexpected(p.error_peek(colon < 0 ? "EOF while parsing an object" : "expected `:`"));
        }
        if (*key == "type") {
          if (have_tag) return fail_at(p, "duplicate field `type`");
          p.advance();
          auto tag = read_tag(p);
          if (!tag) return std::unexpected(std::move(tag.error()));
          index = *tag;
          have_tag = true;
        } else {
          p.advance();
          auto v = sessions != nullptr && *key == "command" ? read_command(p, *sessions) : p.value();
          if (!v) return std::unexpected(std::move(v.error()));
          kept.push_back(json::Member{std::move(*key), std::move(*v)});
        }
        int sep = p.peek_non_ws();
        if (sep == ',') {
          p.advance();
          if (p.peek_non_ws() == '}') return std::unexpected(p.error_peek("trailing comma"));
          continue;
        }
        if (sep == '}') {
          p.advance();
          break;
        }
        return std::unexpected(p.error_peek(sep < 0 ? "EOF while parsing an object" : "expected `,` or `}`"));
      }
    }
    p.leave();
    if (!have_tag) return fail_at(p, "missing field `type`");
    st = json::detail::read_internal_alternative(index, kept, SIZE_MAX, out, cx);
  } else if (c == '[') {
    if (auto r = p.enter(); !r) return std::unexpected(std::move(r.error()));
    json::Array kept;
    if (p.peek_non_ws() == ']') {
      p.advance();
      p.leave();
      return fail_at(p, "missing field `type`");
    }
    auto tag = read_tag(p);
    if (!tag) return std::unexpected(std::move(tag.error()));
    index = *tag;
    for (;;) {
      int sep = p.peek_non_ws();
      if (sep == ']') {
        p.advance();
        break;
      }
      if (sep != ',') {
        return std::unexpected(p.error_peek(sep < 0 ? "EOF while parsing a list" : "expected `,` or `]`"));
      }
      p.advance();
      if (p.peek_non_ws() == ']') return std::unexpected(p.error_peek("trailing comma"));
      auto v = p.value();
      if (!v) return std::unexpected(std::move(v.error()));
      kept.push_back(std::move(*v));
    }
    p.leave();
    st = json::detail::read_internal_alternative(index, kept, 0, out, cx);
  } else {
    auto v = p.value();
    if (!v) return std::unexpected(std::move(v.error()));
    std::string message = json::invalid_type(*v, "internally tagged enum ClientMessage").error().message;
    // A container cannot be met here; scalars are consumed before the error is placed.
    return fail_at(p, std::move(message));
  }
  if (!st) return std::unexpected(ParseError{std::move(st.error().message)});
  if (auto r = p.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

}  // namespace orvo
