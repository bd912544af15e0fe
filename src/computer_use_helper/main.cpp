// orvo-computer-use: the Computer Use helper program.

#include <csignal>
#include <string>
#include <vector>

#include "computer_use_helper/entry.h"

int main(int argc, char** argv) {
  // A peer that goes away shows as a write error, reported like any other failure.
  std::signal(SIGPIPE, SIG_IGN);
  return orvo::computer_use_helper::run(std::vector<std::string>(argv, argv + argc));
}
