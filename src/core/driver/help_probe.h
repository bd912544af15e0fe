#pragma once
// Whether an agent program offers a command-line option, read from its help text.
//
// Agents drop and add options between releases, and an option a program does not know
// stops it at once ("Unknown option: --approve"). A driver whose option is not offered
// by every release asks the program's help first and passes the option only when the
// help names it. The help is asked once per program: the answer is kept for the
// program's path and file (a program replaced on disk, as by an update, is asked
// again). A probe that cannot run or does not end within its limit is not kept: the
// option is left out for that start, and the next start asks again.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::driver {

struct HelpProbe {
  std::vector<std::string> args = {"--help"};  // after the program
  std::chrono::milliseconds limit{10000};      // the probe and its group are killed then
};

// Whether `option` ("--effort") appears in the help as a whole option, on standard
// output or standard error (some programs print their help there): not as the start
// of a longer one ("--effort-level").
bool offers_option(const std::filesystem::path& program, std::string_view option, const HelpProbe& probe = {});

// The same test on a help text that is at hand.
bool help_names_option(std::string_view help, std::string_view option);

}  // namespace orvo::driver
