#pragma once
// The error value of every fallible operation: a root message and the context messages
// added as the failure travels outward. The outermost message is what a client sees.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvo {

// What kind of failure the root is, for callers that branch on it (a missing file is
// often not an error at all). Most errors are `other`.
enum class ErrorKind {
  other,
  not_found,
  already_exists,
  invalid_input,
  invalid_data,
  timed_out,
  permission_denied,
  io
};

class Error {
 public:
  Error() : Error(std::string{}) {}
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // Adds an outer context message; the chain reads outermost first.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  const std::string& message() const { return chain_.back(); }  // outermost
  const std::string& root() const { return chain_.front(); }
  ErrorKind kind() const { return kind_; }
  // Outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // The whole chain on one line, outer first, joined by ": ".
  std::string chain_text() const;
  // The report of a fatal error: "Error: outer", then for causes a blank line,
  // "Caused by:" and one indented line each (numbered when there are several).
  std::string fatal_report() const;

 private:
  std::vector<std::string> chain_;  // root first, outermost last
  ErrorKind kind_;
};

// std::expected with the error fixed, and a result nobody may drop unread: a failure
// that is ignored must be ignored on purpose.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// The system's error for a failed call, its kind taken from the errno value (ENOENT is
// not_found, EEXIST/ENOTEMPTY already_exists, EINVAL invalid_input, ETIMEDOUT/EAGAIN
// timed_out, EACCES/EPERM permission_denied, anything else io). `numbered`: "No such
// file or directory (os error 2)"; otherwise the description alone, for texts that have
// always been written without it.
enum class OsErrorText : bool { numbered, description };
Error os_error(int err, OsErrorText text = OsErrorText::numbered);
// The same for an error code; codes of another category keep their own message.
Error os_error(const std::error_code& ec, OsErrorText text = OsErrorText::numbered);

// Whether an errno value says the system is short of something for a moment
// (descriptors, memory, buffers, descriptors in flight), not that the call or its object
// is at fault: the use that met it fails, and the next may work.
bool is_resource_shortage(int err);

// Adds context to the error of a result, passing a value through unchanged.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) r.error().context(std::move(message));
  return r;
}

}  // namespace orvo
