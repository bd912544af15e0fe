#pragma once
// The catalogue of applications: which ones the helper refuses to control, the bundles
// installed on the machine and the list of targetable applications. Nothing is kept
// between calls: every call walks the search roots and asks for the running applications
// again.
//
// Search roots, in order: <desktop>/Applications and <desktop>/System/Applications (the
// simulated desktop's stand-ins for the system folders; left out without a desktop) and
// $HOME/Applications. Every "*.app" folder below them counts (hidden entries and the
// contents of bundles are not walked), and so does the bundle of every running
// application.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orvo::computer_use_helper {

// Password managers, terminals and the system's security interfaces, by identifier
// compared in lower case.
bool is_blocked(std::string_view bundle_id);

// Each bundle once (links resolved), sorted by path ignoring case.
std::vector<std::filesystem::path> installed_application_urls();

struct AppEntry {
  std::string id;
  std::string display_name;
  bool is_running = false;
};

// Sorted by display name ignoring case.
std::vector<AppEntry> list_targetable_apps();

// [{"displayName","id","isRunning"},…]: keys sorted, as list_apps gives them.
json::Value app_entries_json(const std::vector<AppEntry>& entries);

// The bundle an application argument names: a path (with "/") of an existing file, else
// the installed bundle with that identifier, else the first installed bundle whose name
// or file name, lower-cased, equals the trimmed argument lower-cased.
std::optional<std::filesystem::path> application_url(std::string_view argument);

// Launches the application in the background. Only bundles inside the search roots are
// started: a bundle elsewhere (a download folder, say) is "not found", like a refused
// one, so that an agent cannot have downloaded code run by naming its path.
Result<void> launch_application(std::string_view argument);

// Ordering by text ignoring case (lower-cased comparison, then the bytes).
bool less_ignoring_case(std::string_view a, std::string_view b);

}  // namespace orvo::computer_use_helper
