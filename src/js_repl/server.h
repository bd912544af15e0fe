#pragma once
// orvo_js_repl's MCP server: one JSON-RPC 2.0 message per line on standard input and
// output, served strictly in turn on one thread (a `js` call runs to its deadline before
// the next line is read). Lines are cut by the rpc module's LineSplitter: a line over
// kMaxLine bytes with its "\n" is answered -32600 and its bytes past the cap are dropped
// as they are read, never held.

#include <cstddef>

#include "base/error.h"
#include "base/json.h"
#include "js_repl/tools.h"
#include "rpc/rpc.h"

namespace orvo::js_repl {

inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;

// The process body: ignores SIGPIPE, makes the engine and the first kernel, serves
// standard input, and answers the exit status (1 after "Orvo JavaScript REPL: " and the
// failure chain on standard error).
int repl_main();

// Serves `in_fd` (not owned) until end of input, "exit" or "shutdown"; fails on a read
// error, a line that is not UTF-8 ("stream did not contain valid UTF-8") or a failed write.
Result<void> run_stdio_server(int in_fd, rpc::LineSink& out, ServerState& server);

json::Value initialize_result();
json::Value tools_list_result();

}  // namespace orvo::js_repl
