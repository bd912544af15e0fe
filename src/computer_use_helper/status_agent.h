#pragma once
// The status agent: a second instance of the helper ("status-agent") that shows which
// applications are under control and where the helper's cursor is. The working helper
// feeds it compact JSON lines on its standard input:
//   {"type":"track","bundleID":…,"name":…}
//   {"type":"cursor","windowID","processID","windowLayer","normalizedX","normalizedY","x","y"}
// Having no menu bar or overlay windows here, the agent writes what it would show into
// the simulated desktop's folder (nothing without one), each file replaced whole:
//   status-item.json  {"toolTip","length","menu":[titles, "-" for the separator]}
//   status-item.png   the item's picture: up to four application icons (a bundle's
//                     Contents/Resources/AppIcon.png) and the menu-bar cursor
//   overlays.json     {"<windowId>":{"visible","x","y","level"}}, x and y the overlay's
//                     origin in bottom-up screen points; refreshed every 100 ms.
// The agent ends, with status 0, when its input ends.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "computer_use_helper/platform/shareable_content.h"
#include "computer_use_helper/virtual_cursor.h"
#include "computer_use_helper/wire.h"

namespace orvo::computer_use_helper {

class StatusAgentProcess {
 public:
  // Never destroyed: a helper that exits without stop leaves its agent to see the end of
  // its input and finish the lines already sent.
  static StatusAgentProcess& shared();

  // Starts the agent (this very executable, /proc/self/exe) unless it runs; a failed
  // start is dropped and tried again by the next call.
  void start();
  void track(const std::string& bundle_id, const std::string& name);
  void show_cursor(const platform::Window& window, Point local_point, const Target& coordinate_space);
  // Closes its input, then SIGTERM, and SIGKILL when it is still there after a second;
  // the agent is reaped.
  void stop();

 private:
  void send(const json::Value& message);
  std::mutex lock_;
  std::optional<process::Child> process_;
};

// The agent's loop over lines of `input`; returns the exit status when the input ends.
int serve_status_agent(int input);

}  // namespace orvo::computer_use_helper
