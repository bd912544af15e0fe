// The message search of the task store (declared in persistence.h): it reads through a
// read-only connection of its own, so it never waits for a save.
#include "core/store/persistence.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/utf8.h"

namespace orvo::persistence {

namespace fs = std::filesystem;

namespace {

// The query keeps one best message per session. User messages rank before assistant ones, then the
// newest created_at wins, then the highest position. Streaming messages and other roles never
// match. Sessions whose best hit is a user message come first, then sessions by updated_at (newest
// first), with session_id breaking ties. The match is a substring test with lower() on both sides,
// and ?2 caps the number of sessions returned.
constexpr std::string_view kSearchQuery =
    "WITH ranked AS (\n"
    "                 SELECT messages.session_id,\n"
    "                        messages.role,\n"
    "                        messages.content,\n"
    "                        messages.created_at,\n"
    "                        sessions.updated_at AS session_updated_at,\n"
    "                        CASE messages.role WHEN 'user' THEN 0 ELSE 1 END AS source_rank,\n"
    "                        ROW_NUMBER() OVER (\n"
    "                            PARTITION BY messages.session_id\n"
    "                            ORDER BY CASE messages.role WHEN 'user' THEN 0 ELSE 1 END,\n"
    "                                     messages.created_at DESC,\n"
    "                                     messages.position DESC\n"
    "                        ) AS session_match_rank\n"
    "                   FROM messages\n"
    "                   INNER JOIN sessions ON sessions.id = messages.session_id\n"
    "                  WHERE messages.streaming = 0\n"
    "                    AND messages.role IN ('user', 'assistant')\n"
    "                    AND instr(lower(messages.content), lower(?1)) > 0\n"
    "             )\n"
    "             SELECT session_id, role, content\n"
    "               FROM ranked\n"
    "              WHERE session_match_rank = 1\n"
    "              ORDER BY source_rank, session_updated_at DESC, session_id\n"
    "              LIMIT ?2";

// Collapses white space runs to one space and drops it at both ends.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (auto it = utf8::code_points(text).begin(), end = utf8::code_points(text).end(); it != end; ++it) {
    if (utf8::is_whitespace(*it)) {
      // The flag is raised only once something has been written, so leading white space is
      // dropped. Trailing white space raises it with nothing after it, so it is never emitted. For
      // example, "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    utf8::append_utf8(out, *it);
  }
  return out;
}

// Byte offset of the character at index `chars` (the end when there are fewer).
std::size_t offset_of_char(std::string_view text, std::size_t chars) {
  // Truncating by characters means the offset never falls inside a multi-byte sequence.
  return utf8::truncate_chars(text, chars).size();
}

}  // namespace

// A text of at most 240 characters (after collapsing) comes back whole. A longer text becomes a
// 236-character window with "…" on each cut side. With n=1000 and a match at character 500,
// start=min(428,764)=428, and both ends get "…". With a match at 30, start=0 and there is no
// leading "…". With a match at 990, start=min(918,764)=764, and the window reaches the end with no
// trailing "…".
std::string message_snippet(std::string_view content, std::string_view query) {
  constexpr std::size_t kWhole = 240;
  constexpr std::size_t kWindow = 236;
  constexpr std::size_t kLead = 72;
  const std::string text = collapse_whitespace(content);
  const std::size_t n = utf8::char_count(text);
  if (n <= kWhole) return text;

  // Only ASCII letters are lowered, so byte offsets in folded equal those in text, and m turns the
  // byte offset into a character index. When the needle is not found, the window starts at the
  // beginning; since n exceeds 240, n - kWindow cannot underflow.
  const std::string folded = utf8::ascii_lower(text);
  const std::string needle = utf8::ascii_lower(utf8::trim(query));
  const std::size_t found = folded.find(needle);
  const std::size_t m = found == std::string::npos ? 0 : utf8::char_count(std::string_view(text).substr(0, found));
  const std::size_t start = std::min(m >= kLead ? m - kLead : 0, n - kWindow);

  const std::size_t from = offset_of_char(text, start);
  const std::string_view rest = std::string_view(text).substr(from);
  const std::size_t to = offset_of_char(rest, kWindow);
  std::string out;
  if (start > 0) out += "\u2026";
  out.append(rest.substr(0, to));
  if (start + kWindow < n) out += "\u2026";
  return out;
}

Result<std::vector<SessionMessageMatch>> search_session_messages(const fs::path& database_path, std::string_view query,
                                                                 std::uint64_t limit) {
  const std::string_view trimmed = utf8::trim(query);
  // A zero limit or a query that is empty after trimming returns no matches without opening the
  // database.
  if (limit == 0 || trimmed.empty()) return std::vector<SessionMessageMatch>{};
  // The connection, and so its statement cache, lives only for this call.
  auto db = sqlite::Connection::open(database_path, sqlite::OpenMode::read_only);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare_cached(kSearchQuery);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The limit is clamped to the largest signed 64-bit value, since it is bound as int64. A larger
  // unsigned limit would otherwise turn negative.
  if (auto b = stmt->bind({trimmed, static_cast<std::int64_t>(
                                        std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()))});
      !b)
    return std::unexpected(std::move(b.error()));

  std::vector<SessionMessageMatch> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto session_id = stmt->column_text(0);
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    auto role = stmt->column_text(1);
    if (!role) return std::unexpected(std::move(role.error()));
    auto content = stmt->column_text(2);
    if (!content) return std::unexpected(std::move(content.error()));
    // Rows with an unparsable session id or an unexpected role are skipped rather than failing the
    // whole search.
    auto id = Uuid::parse(*session_id);
    if (!id) continue;
    MessageRole source;
    if (*role == "user") source = MessageRole::user;
    else if (*role == "assistant") source = MessageRole::assistant;
    else continue;
    out.push_back(SessionMessageMatch{*id, source, message_snippet(*content, trimmed)});
  }
  return out;
}

}  // namespace orvo::persistence
