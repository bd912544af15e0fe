#include <cstdio>

// The daemon's entry is not built yet: say so honestly instead of pretending to serve.
int main() {
  std::fputs("Error: orvo-daemon is not built yet: its server has not landed\n", stderr);
  return 1;
}
