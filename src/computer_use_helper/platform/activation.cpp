/*
 * Records the helper's own pid as an "activate" event; on the simulated desktop this is the whole
 * effect.
 */
#include "computer_use_helper/platform/activation.h"

#include <unistd.h>

#include "computer_use_helper/platform/desktop.h"

namespace orvo::computer_use_helper::platform {

void activate_as_accessory() {
  json::Object fields;
  fields.push_back({"pid", json::Value(static_cast<std::int64_t>(::getpid()))});
  record_event("activate", std::move(fields));
}

}  // namespace orvo::computer_use_helper::platform
