#pragma once
// The JavaScript that ships inside orvo_js_repl, embedded at build time from the .js
// files beside the sources.

#include <string_view>

namespace orvo::js_repl {

// Evaluated once in every new kernel, after the host natives and the path globals.
std::string_view prelude_source();
// A function expression (source) -> rewritten source or null, evaluated in the engine's
// private parser global (engine/top_level_await.js).
std::string_view top_level_await_source();

}  // namespace orvo::js_repl
