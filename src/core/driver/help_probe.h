#pragma once
// Whether an agent program offers a command-line option, read from its help text.
//
// Agents drop and add options between releases, and an option a program does not know
// stops it at once ("Unknown option: --approve"). A driver whose option is not offered
// by every release asks the program's help first and passes the option only when the
// help names it. The help is asked once per program: the answer is kept for the
// program's path and file (a program replaced on disk, as by an update, is asked
// again). A probe that does not end within its limit, cannot run, or ends by a signal is
// not kept, and the next start asks again: the first leaves the option out for that
// start, the others fail that start.

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::driver {

struct HelpProbe {
  std::vector<std::string> args = {"--help"};  // after the program
  std::chrono::milliseconds limit{10000};      // the probe and its group are killed then
};

// A program as a path leads to it: the path as given and the file found for it, so that
// a program replaced on disk (as by an update) is another program. What a driver learns
// about a program is kept by this.
struct ProgramIdentity {
  std::string program;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend auto operator<=>(const ProgramIdentity&, const ProgramIdentity&) = default;
};

// None when the program is not found.
std::optional<ProgramIdentity> program_identity(const std::filesystem::path& program);

// Whether `option` ("--effort") appears in the help as a whole option, on standard
// output or standard error (some programs print their help there): not as the start
// of a longer one ("--effort-level"). False where the program is not found (its start
// says so) or the probe ran past its limit. The probe's error where it could not run for
// another reason (a shortage of descriptors or processes, say) or ended by a signal, so
// that the start fails alone and the next one asks again.
Result<bool> probe_option(const std::filesystem::path& program, std::string_view option, const HelpProbe& probe = {});

// The same test on a help text that is at hand.
bool help_names_option(std::string_view help, std::string_view option);

}  // namespace orvo::driver
