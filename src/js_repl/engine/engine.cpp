/*
 * Hosts the JavaScript engine behind the REPL kernels. One Engine per process owns the context, a
 * private parser realm with the top-level-await rewriter, and a ticker thread that requests
 * interrupts every 10 ms while a call runs. Each JsKernel is its own global realm, whose private
 * pointer leads the __orvo natives back to its KernelState and timer table. run_code marks the
 * call as running, passes the request metadata, fires due timers, compiles (falling back to the
 * rewriter) and executes; for rewritten async code it loops over jobs, timers and sleeps until the
 * promise settles. The interrupt and GC callbacks enforce the deadline and memory limit through
 * flags that failure and settled turn into errors.
 */
#include "js_repl/engine/engine.h"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <malloc.h>
#include <unistd.h>

#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Initialization.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/thread.h"
#include "js_repl/computer_use_client.h"
#include "js_repl/prelude.h"
#include "platform/user.h"

namespace orvo::js_repl::engine {

namespace {

// Reported both when the deadline passes while a promise is awaited and when no timer is left to
// settle it.
constexpr std::string_view kDeadLock = "Error blocking on a promise resulted in a dead lock";
constexpr std::string_view kOutOfMemory = "out of memory";
constexpr std::string_view kScriptName = "eval_script";
// deadline_interrupt, and so the deadline and memory checks, run about this often during a call.
constexpr auto kTick = std::chrono::milliseconds(10);

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// The one message format of the natives' TypeErrors.
const JSErrorFormatString kTypeErrorFormat = {"TypeError", "{0}", 1, JSEXN_TYPEERR};
// Every error number maps to this one format, whose single argument {0} is the whole message.
const JSErrorFormatString* type_error_format(void*, unsigned) { return &kTypeErrorFormat; }

// Always false, so a native can return its result as its own failure.
bool throw_type_error(JSContext* cx, const std::string& message) {
  JS_ReportErrorNumberUTF8(cx, type_error_format, nullptr, 0, message.c_str());
  return false;
}

// Sizes the buffer by the UTF-8 length, then trims to what was written; none when the string
// cannot be made linear.
std::optional<std::string> to_utf8(JSContext* cx, JSString* s) {
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (!linear) return std::nullopt;
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  const std::size_t written = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(written);
  return out;
}

JSString* new_string(JSContext* cx, std::string_view text) {
  // Copies the bytes, so `text` need not outlive the string.
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
}

}  // namespace

// ------------------------------------------------------------------ engine state

struct Engine::Impl {
  JSContext* cx = nullptr;
  // Rooted for the engine's life and reset in the destructor before the context is destroyed.
  std::optional<JS::PersistentRootedObject> parser_global;
  std::optional<JS::PersistentRootedValue> rewrite;

  // The call in progress, read by the interrupt and GC callbacks on this thread.
  KernelState* running = nullptr;
  // Set by deadline_interrupt or gc_watch. While it is set, every interrupt stops the call again,
  // until run_code's End clears it.
  bool memory_exceeded = false;
  // Baselines taken in start after the context is set up; the memory limit applies to growth
  // beyond them.
  std::uint64_t resident_at_start = 0;
  std::uint64_t in_use_at_start = 0;
  // When the allocator's count may be taken again (see over_memory_limit).
  Instant next_count;
  // A call stopped for memory left its garbage behind; collected once its answer is out.
  bool reclaim_pending = false;

  std::mutex tick_mu;
  std::condition_variable_any tick_cv;
  // Guarded by tick_mu; true only for the length of a run_code call.
  bool ticking = false;
  std::jthread ticker;

  // A job whose exception escapes (promise reactions catch their own) has it reported
  // through this; there is nobody to report it to, so it is dropped.
  struct DropJobErrors final : js::ScriptEnvironmentPreparer {
    JSContext* cx = nullptr;
    // Enters the job's global realm. An exception escaping the job is cleared, so none stays
    // pending into later work.
    void invoke(JS::HandleObject global, Closure& closure) override {
      JSAutoRealm in_global(cx, global);
      if (!closure(cx)) JS_ClearPendingException(cx);
    }
  } drop_job_errors;

  void set_ticking(bool on) {
    {
      std::lock_guard lock(tick_mu);
      ticking = on;
    }
    tick_cv.notify_all();
  }

  // Asks the engine for the interrupt handler every tick while a call runs.
  void tick(std::stop_token stop) {
    // Waits without a timeout while not ticking. While ticking, it sleeps kTick (the always-false
    // predicate lets only the timeout or a stop end the wait), then requests an interrupt if the
    // call is still running.
    std::unique_lock lock(tick_mu);
    while (!stop.stop_requested()) {
      if (!ticking) {
        tick_cv.wait(lock, stop, [&] { return ticking; });
        continue;
      }
      tick_cv.wait_for(lock, stop, kTick, [] { return false; });
      if (ticking) JS_RequestInterruptCallback(cx);
    }
  }
};

namespace {

// Set to the engine's Impl in Engine::start.
Engine::Impl* engine_of(JSContext* cx) { return static_cast<Engine::Impl*>(JS_GetContextPrivate(cx)); }

// Memory the kernel holds, counted when it is allocated: what the C library handed out
// (array-buffer contents, strings, elements, the host's buffers) and the engine's GC
// heap, which it maps itself.
std::uint64_t memory_in_use(JSContext* cx) { return allocated_bytes() + JS_GetGCParameter(cx, JSGC_BYTES); }

// Whether the kernel holds more than the limit past what it held at start-up, garbage
// collected first so that only live memory stops a call.
bool over_memory_limit(JSContext* cx, Engine::Impl& e) {
  // Throttled: a count taking d pushes the next one 20·d later. Example: a 2 ms count moves
  // next_count to 40 ms after it, so counting takes 2 of every 42 ms, about 5 %.
  const Instant now = Instant::now();
  if (now < e.next_count) return false;
  const std::uint64_t limit = e.in_use_at_start + kMemoryLimit;
  const std::uint64_t in_use = memory_in_use(cx);
  // Counting walks the allocator's free lists, which on a heap of millions of small free
  // chunks takes milliseconds: the count never takes more than ~5 % of the call's time.
  const Instant counted = Instant::now();
  e.next_count = Instant{counted.ns + 20 * (counted.ns - now.ns)};
  // Under the limit, nothing is collected. Above it, a full non-incremental GC runs first, and
  // only what survives is compared again.
  if (in_use <= limit) return false;
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
  return memory_in_use(cx) > limit;
}

// After a call stopped for memory: collects what it left and hands freed pages back, so
// the next call starts with the memory the limit allows.
void reclaim(Engine::Impl& e) {
  // A shrinking GC gives back empty GC chunks, and malloc_trim(0) returns free heap memory from
  // the C library to the system.
  if (!e.reclaim_pending) return;
  e.reclaim_pending = false;
  JS::PrepareForFullGC(e.cx);
  JS::NonIncrementalGC(e.cx, JS::GCOptions::Shrink, JS::GCReason::API);
  ::malloc_trim(0);
}

// Returning false stops the running script with no exception to catch. failure() then reads
// memory_exceeded or timed_out to say why. Checks go in order: earlier memory stop, resident
// growth, the throttled allocator count, then the deadline.
bool deadline_interrupt(JSContext* cx) {
  Engine::Impl* e = engine_of(cx);
  // No call running: interrupts that arrive after a call ended let the engine go on.
  if (!e || !e->running) return true;
  if (e->memory_exceeded) return false;
  if (resident_bytes() > e->resident_at_start + kMemoryLimit || over_memory_limit(cx, *e)) {
    e->memory_exceeded = true;
    return false;
  }
  const std::optional<Instant> deadline = e->running->current_deadline();
  // No deadline means no time limit.
  if (!deadline || Instant::now() < *deadline) return true;
  // Lets failure() report an interruption rather than a generic failure.
  e->running->timed_out = true;
  return false;
}

// The heap limit alone lets the engine collect over and over before it gives up; a
// collection that ends near the limit stops the call instead.
void gc_watch(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  // Example: with kMemoryLimit L, a collection that ends with more than L/10·9 bytes of GC heap
  // marks the call out of memory and requests an interrupt, where deadline_interrupt returns
  // false.
  Engine::Impl* e = engine_of(cx);
  if (status != JSGC_END || !e || !e->running) return;
  if (JS_GetGCParameter(cx, JSGC_BYTES) > kMemoryLimit / 10 * 9) {
    e->memory_exceeded = true;
    JS_RequestInterruptCallback(cx);
  }
}

}  // namespace

// ------------------------------------------------------------------ kernel

struct JsKernel::Impl {
  Engine::Impl* engine = nullptr;
  std::shared_ptr<KernelState> state;
  TimerTable timers;
  std::optional<JS::PersistentRootedObject> global;
  // The prelude's hooks, removed from the global in create_kernel, so only these roots reach them.
  std::optional<JS::PersistentRootedValue> run_timer;
  std::optional<JS::PersistentRootedValue> set_request_meta;

  JSContext* cx() const { return engine->cx; }
  std::unexpected<KernelError> failure();
  std::string error_text(JS::HandleValue thrown);
  std::expected<void, KernelError> run_event_loop();
  // The call's outcome once the promise has settled (or memory ran out); none while pending.
  std::optional<std::expected<void, KernelError>> settled(JS::HandleObject promise);
  std::expected<JSScript*, KernelError> compile(std::string_view code, bool& async);
};

namespace {

// The current realm's private pointer, set to the kernel's Impl in create_kernel; natives run in
// that realm.
JsKernel::Impl* kernel_of(JSContext* cx) {
  return static_cast<JsKernel::Impl*>(JS::GetRealmPrivate(js::GetContextRealm(cx)));
}

const char* type_name(const JS::Value& v) {
  if (v.isUndefined()) return "undefined";
  if (v.isNull()) return "null";
  if (v.isBoolean()) return "boolean";
  if (v.isNumber()) return "number";
  if (v.isString()) return "string";
  if (v.isSymbol()) return "symbol";
  if (v.isBigInt()) return "bigint";
  if (v.isObject() && JS::IsCallable(&v.toObject())) return "function";
  return "object";
}

// Checks the count and the kinds of a native's arguments; false with a TypeError thrown.
bool check_args(JSContext* cx, const JS::CallArgs& args, const char* name, std::initializer_list<const char*> kinds) {
  // Extra arguments are allowed; only the first kinds.size() are checked. Example:
  // __orvoWrite("x") throws "__orvoWrite expects 2 arguments, got 1".
  if (args.length() < kinds.size()) {
    return throw_type_error(cx, std::string(name) + " expects " + std::to_string(kinds.size()) + " arguments, got " +
                                    std::to_string(args.length()));
  }
  unsigned i = 0;
  for (const char* kind : kinds) {
    const char* actual = type_name(args[i]);
    if (std::string_view(kind) != actual) {
      return throw_type_error(
          cx, std::string(name) + " argument " + std::to_string(i + 1) + ": expected " + kind + ", got " + actual);
    }
    ++i;
  }
  return true;
}

bool arg_u32(JSContext* cx, const JS::CallArgs& args, unsigned i, const char* name, std::uint32_t& out) {
  // Called after check_args has found a number. NaN fails both comparisons, passes and becomes 0;
  // fractions are truncated, so 1.9 gives 1.
  const double d = args[i].toNumber();
  if (d < 0 || d > 4294967295.0) {
    return throw_type_error(
        cx, std::string(name) + " argument " + std::to_string(i + 1) + ": expected a number between 0 and 4294967295");
  }
  out = std::isnan(d) ? 0 : static_cast<std::uint32_t>(d);
  return true;
}

bool return_string(JSContext* cx, const JS::CallArgs& args, std::string_view text) {
  JSString* s = new_string(cx, text);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

// Each native checks its arguments, converts strings to UTF-8 and hands them to a host function
// with the kernel's state; conversion failures return false with the engine's exception.
bool native_write(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!check_args(cx, args, "__orvoWrite", {"string", "boolean"})) return false;
  auto text = to_utf8(cx, args[0].toString());
  if (!text) return false;
  args.rval().setBoolean(host_write(*kernel_of(cx)->state, *text, args[1].toBoolean()));
  return true;
}

bool native_emit_image(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!check_args(cx, args, "__orvoEmitImage", {"string"})) return false;
  auto url = to_utf8(cx, args[0].toString());
  if (!url) return false;
  return return_string(cx, args, host_emit_image(*kernel_of(cx)->state, *url));
}

bool native_set_response_meta(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!check_args(cx, args, "__orvoSetResponseMeta", {"string"})) return false;
  auto text = to_utf8(cx, args[0].toString());
  if (!text) return false;
  return return_string(cx, args, host_set_response_meta(*kernel_of(cx)->state, *text));
}

bool native_schedule_timer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::uint32_t delay = 0;
  if (!check_args(cx, args, "__orvoScheduleTimer", {"number", "boolean"})) return false;
  if (!arg_u32(cx, args, 0, "__orvoScheduleTimer", delay)) return false;
  // The id comes from the kernel's TimerTable; run_event_loop later passes due ids to the
  // prelude's run-timer hook.
  const std::uint32_t id = kernel_of(cx)->timers.schedule(delay, args[1].toBoolean(), Instant::now());
  args.rval().setNumber(id);
  return true;
}

bool native_clear_timer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::uint32_t id = 0;
  if (!check_args(cx, args, "__orvoClearTimer", {"number"}) || !arg_u32(cx, args, 0, "__orvoClearTimer", id)) {
    return false;
  }
  kernel_of(cx)->timers.clear(id);
  args.rval().setUndefined();
  return true;
}

bool native_refresh_timer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::uint32_t id = 0;
  if (!check_args(cx, args, "__orvoRefreshTimer", {"number"}) || !arg_u32(cx, args, 0, "__orvoRefreshTimer", id)) {
    return false;
  }
  kernel_of(cx)->timers.refresh(id, Instant::now());
  args.rval().setUndefined();
  return true;
}

bool native_sky_call(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!check_args(cx, args, "__orvoSkyCall", {"string", "string"})) return false;
  auto name = to_utf8(cx, args[0].toString());
  if (!name) return false;
  auto arguments = to_utf8(cx, args[1].toString());
  if (!arguments) return false;
  // Blocks this thread for the whole helper request, bounded by the deadline host_sky_call reads
  // from the state.
  return return_string(cx, args, host_sky_call(*kernel_of(cx)->state, *name, *arguments));
}

const JSFunctionSpec kNatives[] = {
    JS_FN("__orvoSkyCall", native_sky_call, 2, JSPROP_ENUMERATE),
    JS_FN("__orvoWrite", native_write, 2, JSPROP_ENUMERATE),
    JS_FN("__orvoEmitImage", native_emit_image, 1, JSPROP_ENUMERATE),
    JS_FN("__orvoSetResponseMeta", native_set_response_meta, 1, JSPROP_ENUMERATE),
    JS_FN("__orvoScheduleTimer", native_schedule_timer, 2, JSPROP_ENUMERATE),
    JS_FN("__orvoClearTimer", native_clear_timer, 1, JSPROP_ENUMERATE),
    JS_FN("__orvoRefreshTimer", native_refresh_timer, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// Doubles the buffer on ERANGE (4096, then 8192, and so on); any other getcwd error gives ".".
std::string current_dir() {
  std::string buf(4096, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
  // getcwd writes a NUL-terminated path; resize trims the buffer to it.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// The error the engine left pending, as a message chain.
Error pending_error(JSContext* cx, std::string fallback) {
  // Falls back when nothing is pending or the exception cannot be read or stringified. Both clears
  // leave no exception pending for the caller.
  if (!JS_IsExceptionPending(cx)) return Error(std::move(fallback));
  JS::RootedValue v(cx);
  if (!JS_GetPendingException(cx, &v)) return Error(std::move(fallback));
  JS_ClearPendingException(cx);
  JS::RootedString s(cx, JS::ToString(cx, v));
  JS_ClearPendingException(cx);
  if (!s) return Error(std::move(fallback));
  return Error(to_utf8(cx, s).value_or(std::move(fallback)));
}

// Runs `source` as a strict global script in the current realm.
bool evaluate(JSContext* cx, std::string_view source, JS::MutableHandleValue result) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(kScriptName.data(), 1).setForceStrictMode();
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return false;
  return JS::Evaluate(cx, options, text, result);
}

}  // namespace

// A thrown value is reported with the flag set and its text. Otherwise memory, then timeout, then
// a generic failure, each with the flag clear.
std::unexpected<KernelError> JsKernel::Impl::failure() {
  JSContext* cx = this->cx();
  if (JS_IsExceptionPending(cx)) {
    JS::RootedValue thrown(cx);
    const bool got = JS_GetPendingException(cx, &thrown);
    JS_ClearPendingException(cx);
    if (got) return std::unexpected(KernelError{true, error_text(thrown)});
  }
  if (engine->memory_exceeded) return std::unexpected(KernelError{false, std::string(kOutOfMemory)});
  if (state->timed_out) return std::unexpected(KernelError{false, "JavaScript execution was interrupted"});
  return std::unexpected(KernelError{false, "JavaScript execution failed"});
}

std::string JsKernel::Impl::error_text(JS::HandleValue thrown) {
  JSContext* cx = this->cx();
  // Strings as they are; Error objects by their message, else their stack, whichever is first a
  // string.
  if (thrown.isString()) return to_utf8(cx, thrown.toString()).value_or("");
  if (!thrown.isObject()) return "Exception generated by QuickJS";
  JS::RootedObject obj(cx, &thrown.toObject());
  js::ESClass cls = js::ESClass::Other;
  // If the class cannot be read, cls stays Other and the fixed text is returned.
  if (!JS::GetBuiltinClass(cx, obj, &cls)) JS_ClearPendingException(cx);
  if (cls != js::ESClass::Error) return "Exception generated by QuickJS";
  for (const char* key : {"message", "stack"}) {
    JS::RootedValue v(cx);
    if (!JS_GetProperty(cx, obj, key, &v)) {
      JS_ClearPendingException(cx);
      continue;
    }
    if (v.isString()) {
      if (auto text = to_utf8(cx, v.toString())) return *text;
    }
  }
  return "JavaScript execution failed";
}

// Repeats until no timer is due at the moment it looks. Jobs run after each callback, and the
// first callback that fails ends the loop with failure().
std::expected<void, KernelError> JsKernel::Impl::run_event_loop() {
  JSContext* cx = this->cx();
  JS::RootedValue fn(cx, run_timer->get());
  JS::RootedObject self(cx, global->get());
  for (;;) {
    const std::vector<std::uint32_t> due = timers.take_due(Instant::now());
    if (due.empty()) return {};
    for (std::uint32_t id : due) {
      JS::RootedValueArray<1> argv(cx);
      argv[0].setNumber(id);
      JS::RootedValue ignored(cx);
      if (!JS_CallFunctionValue(cx, self, fn, argv, &ignored)) return failure();
      js::RunJobs(cx);
    }
  }
}

std::optional<std::expected<void, KernelError>> JsKernel::Impl::settled(JS::HandleObject promise) {
  using Outcome = std::expected<void, KernelError>;
  // Checked before the promise's state, since a call stopped for memory can leave its promise
  // pending or rejected.
  if (engine->memory_exceeded) return Outcome(std::unexpected(KernelError{false, std::string(kOutOfMemory)}));
  switch (JS::GetPromiseState(promise)) {
    case JS::PromiseState::Fulfilled: return Outcome();
    case JS::PromiseState::Rejected: {
      JS::RootedValue reason(cx(), JS::GetPromiseResult(promise));
      return Outcome(std::unexpected(KernelError{true, error_text(reason)}));
    }
    case JS::PromiseState::Pending: break;
  }
  return std::nullopt;
}

// Compiles the code as a script; code that only a module body allows (top-level await)
// is rewritten to run in an async function, and `async` says so.
std::expected<JSScript*, KernelError> JsKernel::Impl::compile(std::string_view code, bool& async) {
  // First tries the code as written. On failure it keeps that error, runs the rewriter in the
  // parser realm and compiles its output. If rewriting or the second compile fails, the first
  // error is reported, so messages refer to the user's code.
  JSContext* cx = this->cx();
  async = false;
  JS::CompileOptions options(cx);
  options.setFileAndLine(kScriptName.data(), 1).setForceStrictMode();
  {
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return failure();
    if (JSScript* script = JS::Compile(cx, options, text)) return script;
  }
  JS::RootedValue script_error(cx);
  if (!JS_GetPendingException(cx, &script_error)) return failure();
  JS_ClearPendingException(cx);

  std::optional<std::string> rewritten;
  {
    // The source string is made and the rewriter called in the parser realm, whose global has
    // Reflect.parse; any exception there is cleared.
    JS::RootedObject parser(cx, engine->parser_global->get());
    JSAutoRealm in_parser(cx, parser);
    JS::RootedString source(cx, new_string(cx, code));
    JS::RootedValueArray<1> argv(cx);
    JS::RootedValue out(cx);
    JS::RootedValue fn(cx, engine->rewrite->get());
    if (source) {
      argv[0].setString(source);
      if (JS_CallFunctionValue(cx, parser, fn, argv, &out) && out.isString()) rewritten = to_utf8(cx, out.toString());
    }
    JS_ClearPendingException(cx);
  }
  if (rewritten) {
    JS::SourceText<mozilla::Utf8Unit> text;
    if (text.init(cx, rewritten->data(), rewritten->size(), JS::SourceOwnership::Borrowed)) {
      if (JSScript* script = JS::Compile(cx, options, text)) {
        // Tells run_code the completion value is the async function's promise.
        async = true;
        return script;
      }
    }
    JS_ClearPendingException(cx);
  }
  return std::unexpected(KernelError{true, error_text(script_error)});
}

JsKernel::JsKernel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Detaches the realm from this Impl, then drops the roots that kept the global and hooks alive;
// JS_MaybeGC lets the engine collect them if it sees fit.
JsKernel::~JsKernel() {
  if (!impl_) return;
  JSContext* cx = impl_->cx();
  if (impl_->global) {
    JS::SetRealmPrivate(JS::GetObjectRealmOrNull(impl_->global->get()), nullptr);
  }
  impl_->set_request_meta.reset();
  impl_->run_timer.reset();
  impl_->global.reset();
  JS_MaybeGC(cx);
}

TimerTable& JsKernel::timers() { return impl_->timers; }

std::expected<void, KernelError> JsKernel::run_code(std::string_view code) {
  Impl& k = *impl_;
  Engine::Impl& e = *k.engine;
  JSContext* cx = e.cx;
  // Every step below runs in the kernel's realm, so kernel_of finds this Impl.
  JSAutoRealm in_kernel(cx, k.global->get());

  // The call's scope: the callbacks watch it and the ticker runs. Memory a stopped call
  // left behind is collected after its answer (Engine::reclaim_memory), at the latest
  // here before the next call.
  reclaim(e);
  e.running = k.state.get();
  e.memory_exceeded = false;
  // A zero instant lets the first interrupt count memory at once.
  e.next_count = Instant{};
  e.set_ticking(true);
  // Runs on every return path, failures included. It stops ticking, detaches the callbacks from
  // the call, and turns a memory stop into a pending reclaim.
  struct End {
    Engine::Impl& e;
    ~End() {
      e.set_ticking(false);
      e.running = nullptr;
      if (e.memory_exceeded) e.reclaim_pending = true;
      e.memory_exceeded = false;
    }
  } end{e};

  // The request's metadata, for nodeRepl.requestMeta.
  std::string meta_text;
  {
    std::lock_guard lock(k.state->call_mu);
    // call_mu guards active_call; without an active call, the script sees {}.
    meta_text = k.state->active_call ? json::to_string(k.state->active_call->request_meta) : "{}";
  }
  {
    JS::RootedString text(cx, new_string(cx, meta_text));
    JS::RootedValueArray<1> argv(cx);
    // Parsed in the kernel realm, so the hook receives an object of its own realm.
    if (!text || !JS_ParseJSON(cx, text, argv[0])) return k.failure();
    JS::RootedObject self(cx, k.global->get());
    JS::RootedValue fn(cx, k.set_request_meta->get());
    JS::RootedValue ignored(cx);
    if (!JS_CallFunctionValue(cx, self, fn, argv, &ignored)) return k.failure();
  }

  // Timers already due fire before the new code runs.
  if (auto fired = k.run_event_loop(); !fired) return fired;

  // Checked after those timers. Example: "a\0b" is refused with position 1.
  if (const std::size_t nul = code.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(KernelError{false,
                                       "String contained internal null bytes: nul byte found in provided data "
                                       "at position: " +
                                           std::to_string(nul)});
  }
  bool async = false;
  auto compiled = k.compile(code, async);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  JS::RootedScript script(cx, *compiled);
  JS::RootedValue completion(cx);
  if (!JS_ExecuteScript(cx, script, &completion)) return k.failure();
  // Promise jobs queued by the script run before the answer, for sync code too.
  js::RunJobs(cx);
  // Sync code, or a completion that is not an object, ends here, unless memory ran out while the
  // jobs ran.
  if (!async || !completion.isObject()) {
    if (e.memory_exceeded) return std::unexpected(KernelError{false, std::string(kOutOfMemory)});
    return {};
  }

  JS::RootedObject promise(cx, &completion.toObject());
  // Each round checks, fires due timers, runs jobs and checks again. With no timer left, it
  // reports a dead lock; otherwise it sleeps until the earlier of the next timer and the deadline.
  // Example: a timer in 50 ms and a deadline in 20 ms sleeps 20 ms, and the next round stops at
  // the deadline.
  for (;;) {
    if (auto done = k.settled(promise)) return *done;
    if (auto fired = k.run_event_loop(); !fired) return fired;
    js::RunJobs(cx);
    if (auto done = k.settled(promise)) return *done;
    const Instant now = Instant::now();
    const std::optional<Instant> deadline = k.state->current_deadline();
    if (deadline && now >= *deadline) {
      // Records a timeout on the state, though the message is the dead-lock text.
      k.state->timed_out = true;
      return std::unexpected(KernelError{false, std::string(kDeadLock)});
    }
    const std::optional<Instant> next = k.timers.earliest();
    if (!next) return std::unexpected(KernelError{false, std::string(kDeadLock)});
    const Instant until = deadline ? std::min(*next, *deadline) : *next;
    if (until > now) sleep_until(until);
    js::RunJobs(cx);
  }
}

// ------------------------------------------------------------------ engine

namespace {
// Set by the first start and never cleared, since the engine cannot be started twice in a process.
std::atomic<bool> engine_alive{false};
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() {
  if (!impl_) return;
  // The ticker is stopped and joined before the context is destroyed, since it requests interrupts
  // on it. The roots are reset before JS_DestroyContext.
  impl_->ticker.request_stop();
  impl_->tick_cv.notify_all();
  if (impl_->ticker.joinable()) impl_->ticker.join();
  impl_->rewrite.reset();
  impl_->parser_global.reset();
  JS_DestroyContext(impl_->cx);
  // The engine's helper threads and locks go with JS_ShutDown; without it they are still
  // in use when the library's statics are destroyed at exit. The engine cannot be
  // initialised again afterwards, so a process makes one Engine.
  JS_ShutDown();
}

Result<std::unique_ptr<Engine>> Engine::start() {
  // JS_Init runs once per process; if it failed, every later start fails too.
  static const bool initialised = JS_Init();
  auto failed = [](std::string cause) {
    return std::unexpected(Error(std::move(cause)).context("could not create the QuickJS runtime"));
  };
  if (!initialised) return failed("the engine could not be initialised");
  // exchange(true) also makes a start fail after an earlier Engine is gone.
  if (engine_alive.exchange(true)) return failed("the JavaScript engine was already started in this process");
  auto impl = std::make_unique<Impl>();
  // kMemoryLimit is the context's GC heap limit; gc_watch stops a call at nine tenths of it.
  impl->cx = JS_NewContext(kMemoryLimit);
  if (!impl->cx) {
    return failed("the engine refused a context");
  }
  std::unique_ptr<Engine> engine(new Engine(std::move(impl)));
  Impl& e = *engine->impl_;
  JSContext* cx = e.cx;
  // Lets deadline_interrupt and gc_watch find this Impl through engine_of.
  JS_SetContextPrivate(cx, &e);
  JS_SetNativeStackQuota(cx, kStackLimit);
  if (!js::UseInternalJobQueues(cx)) return failed("the engine's job queue did not start");
  if (!JS::InitSelfHostedCode(cx)) return failed("the engine's self-hosted code did not start");
  JS_AddInterruptCallback(cx, deadline_interrupt);
  JS_SetGCCallback(cx, gc_watch, nullptr);
  e.drop_job_errors.cx = cx;
  js::SetScriptEnvironmentPreparer(cx, &e.drop_job_errors);
  // Taken after the context is set up, so its own memory is not charged to calls.
  e.resident_at_start = resident_bytes();
  e.in_use_at_start = memory_in_use(cx);

  // The private global that rewrites top-level await: Reflect.parse and our rewriter.
  JS::RealmOptions options;
  JS::RootedObject parser(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!parser) return failed(pending_error(cx, "no global object").message());
  {
    JSAutoRealm in_parser(cx, parser);
    JS::RootedValue fn(cx);
    if (!JS::InitRealmStandardClasses(cx) || !JS_InitReflectParse(cx, parser) ||
        !evaluate(cx, top_level_await_source(), &fn) || !fn.isObject()) {
      return failed(pending_error(cx, "the top-level await rewriter did not load").message());
    }
    e.parser_global.emplace(cx, parser);
    e.rewrite.emplace(cx, fn);
  }

  // Captures e by reference: Impl lives on the heap behind engine, and the destructor joins the
  // ticker before Impl goes.
  auto ticker = spawn_named("orvo-js-ticker", [&e](std::stop_token stop) { e.tick(std::move(stop)); });
  if (!ticker) {
    return std::unexpected(std::move(ticker.error())
                               .context("could not start the timer thread")
                               .context("could not create the QuickJS runtime"));
  }
  e.ticker = std::move(*ticker);
  return engine;
}

void Engine::reclaim_memory() { reclaim(*impl_); }

// Each kernel is its own global realm in the shared context. The realm's private pointer is set to
// impl, and every failure after that clears it before impl is destroyed.
Result<std::unique_ptr<JsKernel>> Engine::create_kernel(std::shared_ptr<KernelState> state) {
  JSContext* cx = impl_->cx;
  auto impl = std::make_unique<JsKernel::Impl>();
  impl->engine = impl_.get();
  impl->state = std::move(state);

  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    return std::unexpected(pending_error(cx, "no global object").context("could not create the QuickJS context"));
  }
  JSAutoRealm in_kernel(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) {
    return std::unexpected(
        pending_error(cx, "the standard classes did not load").context("could not create the QuickJS context"));
  }
  JS::SetRealmPrivate(JS::GetObjectRealmOrNull(global), impl.get());
  impl->global.emplace(cx, global);
  auto engine_failure = [&](const char* what) {
    Error err = pending_error(cx, what);
    JS::SetRealmPrivate(JS::GetObjectRealmOrNull(global), nullptr);
    return std::unexpected(std::move(err));
  };

  if (!JS_DefineFunctions(cx, global, kNatives)) return engine_failure("the host functions could not be defined");
  // HOME when set and not empty, else the user database's entry, else empty.
  const std::string home = platform::home_dir().value_or(std::filesystem::path()).string();
  // TMPDIR as given, even when empty; /tmp only when it is unset.
  const std::string tmp = [] {
    if (const char* t = std::getenv("TMPDIR")) return std::string(t);
    return std::string("/tmp");
  }();
  // Plain string globals, fixed when the kernel is created.
  const std::pair<const char*, std::string> paths[] = {
      {"__orvoCwd", current_dir()}, {"__orvoHomeDir", home}, {"__orvoTmpDir", tmp}};
  for (const auto& [name, value] : paths) {
    JS::RootedString s(cx, new_string(cx, value));
    if (!s || !JS_DefineProperty(cx, global, name, s, JSPROP_ENUMERATE)) {
      return engine_failure("the path globals could not be defined");
    }
  }

  JS::RootedValue ignored(cx);
  // The prelude runs in the kernel realm and must leave both hooks on the global.
  if (!evaluate(cx, prelude_source(), &ignored)) return engine_failure("the prelude failed");
  for (const char* name : {"__orvoRunTimer", "__orvoSetRequestMeta"}) {
    JS::RootedValue fn(cx);
    if (!JS_GetProperty(cx, global, name, &fn)) return engine_failure("the prelude's hooks could not be read");
    if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
      JS::SetRealmPrivate(JS::GetObjectRealmOrNull(global), nullptr);
      return std::unexpected(Error(std::string("the prelude did not define ") + name));
    }
    // Removed from the global so scripts cannot reach or replace them; the roots keep them alive.
    if (!JS_DeleteProperty(cx, global, name)) return engine_failure("the prelude's hooks could not be removed");
    (std::string_view(name) == "__orvoRunTimer" ? impl->run_timer : impl->set_request_meta).emplace(cx, fn);
  }
  return std::unique_ptr<JsKernel>(new JsKernel(std::move(impl)));
}

}  // namespace orvo::js_repl::engine
