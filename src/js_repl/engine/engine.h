#pragma once
// The JavaScript engine behind the kernel: SpiderMonkey 102, the only engine Debian 12
// packages whole. Only this folder includes its headers; the rest of orvo_js_repl sees
// this interface.
//
// Engine: the process's one JavaScript context (the engine crashes when a thread makes
// a second), with a memory limit of kMemoryLimit bytes, a native stack of kStackLimit
// bytes, the internal job queue and one thread, `orvo-js-ticker`, that asks for the
// interrupt handler every ~10 ms while a call runs (the engine consults it only when
// asked). Make it before any kernel and drop it after the last one.
//
// JsKernel: one global object with the host natives, the path globals and the prelude;
// its bindings live from one run_code to the next. Dropping it drops the global.
//
// run_code stops a call when
//   - the deadline in KernelState passes (timed_out is set; the script ends uncatchably);
//   - a garbage collection ends with the heap above 90 % of the limit, or the memory
//     allocated (the C library's count, so ArrayBuffer contents and the host's own
//     buffers count when allocated, touched or not, plus the GC heap) stays kMemoryLimit
//     past its amount at start-up after a collection, or the process's resident set grows
//     that much: the call fails with "out of memory". The interrupt handler looks every
//     tick, so a call stops within a few ticks of passing the limit.
// Either way the kernel stays usable; the garbage of a call stopped for memory is
// collected by reclaim_memory, after the answer, or else before the next call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "js_repl/host.h"

namespace orvo::js_repl::engine {

inline constexpr std::uint32_t kMemoryLimit = 268'435'456;
inline constexpr std::size_t kStackLimit = 2'097'152;

// A failure of a call's code, as the text a client sees: the thrown value's message,
// or the engine's own error.
struct KernelError {
  bool thrown = false;
  std::string text;
};

class Engine;

class JsKernel {
 public:
  ~JsKernel();
  JsKernel(const JsKernel&) = delete;
  JsKernel& operator=(const JsKernel&) = delete;

  // Runs one call's code to completion: hands the active call's request metadata to the
  // prelude, fires overdue timers, evaluates the code (with top-level await), then
  // drives its promise through jobs and timers until it settles, the deadline passes,
  // or nothing is left that could settle it.
  std::expected<void, KernelError> run_code(std::string_view code);

  TimerTable& timers();

  struct Impl;

 private:
  friend class Engine;
  explicit JsKernel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Engine {
 public:
  // "could not create the QuickJS runtime" (wrapping the cause) when the context cannot
  // be made. A process starts one Engine (the engine cannot be started again once shut down).
  static Result<std::unique_ptr<Engine>> start();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A new kernel sharing `state`; fails with "could not create the QuickJS context", or
  // with the engine's error from the natives, the globals or the prelude.
  Result<std::unique_ptr<JsKernel>> create_kernel(std::shared_ptr<KernelState> state);

  // After a call stopped for memory, collects what it left and gives freed pages back to
  // the system (a second or more for a large heap); nothing otherwise. The server calls it
  // once the call's answer is written, so the collection never holds an answer back.
  void reclaim_memory();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::js_repl::engine
