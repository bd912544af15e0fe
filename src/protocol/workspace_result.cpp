/*
 * Instantiates the single JSON writer for WorkspaceResult, producing either text or a Value
 * through the internal-tagged union helpers.
 */
#include "protocol/workspace_result.h"

namespace orvo::json {

void Codec<WorkspaceResult>::write(std::string& out, const WorkspaceResult& result) {
  detail::write_internal(out, result);
}

Value Codec<WorkspaceResult>::to_value(const WorkspaceResult& result) { return detail::internal_to_value(result); }

}  // namespace orvo::json
