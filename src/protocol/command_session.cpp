// Record readers of the session runtime and terminal commands.
#include "protocol/command_readers.h"

namespace orvo::json {
ORVO_SESSION_COMMANDS(ORVO_DEFINE_COMMAND_READERS)
}  // namespace orvo::json
