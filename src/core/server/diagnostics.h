#pragma once
// The daemon server's diagnostic lines on standard error: peer text made safe for one
// line, error chains cut to a length, and whole-line writes.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::server {

// Peer text made fit for one line of the diagnostic log: line breaks, tabs and the other
// control characters written as escapes.
std::string log_text(std::string_view text);

// The error's chain as one text (as Error::chain_text), each message cut after
// `max_chars` characters and marked with how many bytes were left out.
std::string cut_chain_text(const Error& error, std::size_t max_chars);
// How much of each message a diagnostic of a peer that never authenticated keeps: errors
// quote what the peer sent (a hello's type, say), and anyone who reaches the port is such
// a peer.
inline constexpr std::size_t kPeerQuoteChars = 200;

// Writes the whole line to standard error with one write where it can, so lines from
// several connection threads do not interleave; failures are ignored.
void write_stderr_line(const std::string& line);

}  // namespace orvo::server
