#pragma once
// The projects tasks are shown under, and the entries of an agent's model catalogue.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/uuid.h"

namespace orvo {

struct Project {
  Uuid id;
  std::string name;
  std::filesystem::path path;
  std::uint64_t created_at = 0;  // as the app gives it
  friend bool operator==(const Project&, const Project&) = default;
};

// One selectable option of a model (a reasoning effort, service tier or window size).
struct ProviderModelOption {
  std::string id;  // what is passed on when the option is chosen
  std::string label;
  std::optional<std::string> description;
  friend bool operator==(const ProviderModelOption&, const ProviderModelOption&) = default;
};

struct ProviderModel {
  std::string id;  // what the agent program is given
  std::string name;
  std::optional<std::string> sub_provider;  // for agents that group models by provider
  bool is_default = false;
  std::vector<ProviderModelOption> reasoning_efforts;
  std::optional<std::string> default_reasoning_effort;  // an option id
  std::vector<ProviderModelOption> service_tiers;
  std::optional<std::string> default_service_tier;
  std::vector<ProviderModelOption> context_windows;
  std::optional<std::string> default_context_window;
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Record<Project> {
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = std::tuple{required("id", &Project::id), required("name", &Project::name),
                                            required("path", &Project::path),
                                            with_default("created_at", &Project::created_at)};
};

template <>
struct Record<ProviderModelOption> {
  static constexpr std::string_view name = "ProviderModelOption";
  static constexpr auto fields = std::tuple{required("id", &ProviderModelOption::id),
                                            required("label", &ProviderModelOption::label),
                                            optional("description", &ProviderModelOption::description).skip_none()};
};

template <>
struct Record<ProviderModel> {
  static constexpr std::string_view name = "ProviderModel";
  static constexpr auto fields = std::tuple{
      required("id", &ProviderModel::id),
      required("name", &ProviderModel::name),
      optional("sub_provider", &ProviderModel::sub_provider).skip_none(),
      with_default("is_default", &ProviderModel::is_default),
      with_default("reasoning_efforts", &ProviderModel::reasoning_efforts),
      optional("default_reasoning_effort", &ProviderModel::default_reasoning_effort).skip_none(),
      with_default("service_tiers", &ProviderModel::service_tiers),
      optional("default_service_tier", &ProviderModel::default_service_tier).skip_none(),
      with_default("context_windows", &ProviderModel::context_windows),
      optional("default_context_window", &ProviderModel::default_context_window).skip_none()};
};

}  // namespace orvo::json
