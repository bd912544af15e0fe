// Starting a task's driver and handing it the session commands.

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/json_record.h"
#include "core/backend/backend.h"
#include "core/catalog/agent_family.h"
#include "core/command_env/command_env.h"
#include "protocol/model/background.h"

namespace orvo::backend {

namespace {

// Looks the text up among the enum's names; an unknown name becomes an invalid_input error whose
// message comes from the unknown-variant report built over the full name list, with the quoted
// text added as context.
template <class E>
Result<E> parse_mode(std::string_view text) {
  if (auto mode = json::enum_from_name<E>(text)) return *mode;
  const auto& names = json::Enum<E>::names;
  Error error(json::unknown_variant(text, names.data(), names.size()).error().message, ErrorKind::invalid_input);
  return std::unexpected(std::move(error).context(fmt::format("invalid protocol enum value {}", debug_quoted(text))));
}

// For driver calls that return nothing: the call runs first and the answer is always Ack, so no
// failure from it can be reported here.
template <class T>
Result<ResponsePayload> ack_after(T&& call) {
  call();
  return ResponsePayload{payload::Ack{}};
}

// Passes the driver's own error on unchanged; only a call that succeeded is answered with Ack.
Result<ResponsePayload> ack_if(Result<void> taken) {
  if (!taken) return std::unexpected(std::move(taken.error()));
  return ResponsePayload{payload::Ack{}};
}

}  // namespace

// Both parsers are used when applying options below, where either failure aborts the command.
Result<RuntimeMode> parse_runtime_mode(std::string_view text) { return parse_mode<RuntimeMode>(text); }
Result<InteractionMode> parse_interaction_mode(std::string_view text) { return parse_mode<InteractionMode>(text); }

Result<DriverHandle> start_driver(ProviderKind provider, driver::DriverStartOptions options,
                                  driver::DriverEventSender events) {
  // The agent is looked up on, and started with, the user's login-shell environment,
  // also when a start is the first command of the daemon's run.
  command_env::refresh_from_default_shell_once();
  // A provider with no family yields null here and falls through to the failure below, whose
  // message uses the provider's display name.
  if (const agent_family::Family* family = agent_family::family_of(provider)) {
    return family->start(provider, std::move(options), std::move(events));
  }
  return fail(fmt::format("the {} driver is not available in this build", provider_kind::display_name(provider)));
}

// Picks the branch at compile time from the command's alternative type; the command is taken by
// value, so each branch moves its fields straight into the driver call.
Result<ResponsePayload> forward_session_command(const DriverHandle& driver, Command command) {
  return std::visit(
      [&](auto& c) -> Result<ResponsePayload> {
        using C = std::decay_t<decltype(c)>;
        // Dereferenced without a check, so the caller must pass a handle that holds a driver.
        driver::DriverControl& d = *driver;
        if constexpr (std::is_same_v<C, Command::Prompt>) {
          return ack_if(d.prompt(std::move(c.prompt)));
        } else if constexpr (std::is_same_v<C, Command::Steer>) {
          return ack_if(d.steer(std::move(c.prompt)));
        } else if constexpr (std::is_same_v<C, Command::Cancel>) {
          return ack_after([&] { d.cancel(); });
        } else if constexpr (std::is_same_v<C, Command::CancelComputerUse>) {
          return ack_after([&] { d.cancel_computer_use(); });
        } else if constexpr (std::is_same_v<C, Command::RefreshBackgroundWork>) {
          return ack_after([&] { d.refresh_background_work(); });
        } else if constexpr (std::is_same_v<C, Command::StopBackgroundWork>) {
          // The key is parsed before the driver is touched, so an invalid key returns an error and
          // stops no work.
          auto key = BackgroundWorkKey::deserialize(c.key);
          if (!key) return std::unexpected(key.error().to_error().context("invalid background-work key"));
          return ack_after([&] { d.stop_background_work(std::move(*key), std::move(c.control_id)); });
        } else if constexpr (std::is_same_v<C, Command::Respond>) {
          return ack_after([&] { d.respond(std::move(c.request_id), std::move(c.option_id)); });
        } else if constexpr (std::is_same_v<C, Command::RespondUserInput>) {
          return ack_after([&] { d.respond_user_input(std::move(c.request_id), std::move(c.answers)); });
        } else if constexpr (std::is_same_v<C, Command::RunComputerTool>) {
          return ack_after([&] { d.run_computer_tool(std::move(c.request)); });
        } else if constexpr (std::is_same_v<C, Command::RejectComputerTool>) {
          return ack_after([&] { d.reject_computer_tool(std::move(c.request), std::move(c.reason)); });
        } else if constexpr (std::is_same_v<C, Command::ApplyOptions>) {
          // Both modes are parsed before any options are built, so a bad value in either leaves
          // the driver as it was; a bad runtime mode is reported first, and the interaction mode
          // is then not checked.
          auto runtime_mode = parse_runtime_mode(c.options.mode);
          if (!runtime_mode) return std::unexpected(std::move(runtime_mode.error()));
          auto interaction_mode = parse_interaction_mode(c.options.interaction_mode);
          if (!interaction_mode) return std::unexpected(std::move(interaction_mode.error()));
          driver::SessionOptions options{.model = std::move(c.options.model),
                                         .reasoning_effort = std::move(c.options.reasoning_effort),
                                         .service_tier = std::move(c.options.service_tier),
                                         .context_window = std::move(c.options.context_window),
                                         .runtime_mode = *runtime_mode,
                                         .interaction_mode = *interaction_mode};
          // The reply carries whatever apply_options returns, not an Ack.
          return ResponsePayload{payload::OptionsApplied{d.apply_options(std::move(options))}};
        } else if constexpr (std::is_same_v<C, Command::Rollback>) {
          // Rollback may succeed without a cursor; then the reply holds a default-constructed json
          // value instead of a serialized cursor.
          auto cursor = d.rollback(c.turns);
          if (!cursor) return std::unexpected(std::move(cursor.error()));
          json::Value value;
          if (*cursor) {
            auto v = json::to_value(**cursor);
            if (!v) return std::unexpected(std::move(v.error()));
            value = std::move(*v);
          }
          return ResponsePayload{payload::Cursor{std::move(value)}};
        } else if constexpr (std::is_same_v<C, Command::Fork>) {
          // Unlike rollback, fork always yields a cursor on success, so it is serialized
          // unconditionally and a serialization failure is returned as the error.
          auto cursor = d.fork(c.turns_to_remove);
          if (!cursor) return std::unexpected(std::move(cursor.error()));
          auto v = json::to_value(*cursor);
          if (!v) return std::unexpected(std::move(v.error()));
          return ResponsePayload{payload::Cursor{std::move(*v)}};
        } else {
          // Any command type with no branch above lands here, so a new session command needs its
          // own branch or it fails at run time.
          return fail("daemon received a command in the wrong dispatch path");
        }
      },
      command.value);
}

}  // namespace orvo::backend
