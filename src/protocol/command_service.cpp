// Record readers of the service, task-state, blob, attachment and draft commands.
#include "protocol/command_readers.h"

namespace orvo::json {
ORVO_SERVICE_COMMANDS(ORVO_DEFINE_COMMAND_READERS)
}  // namespace orvo::json
