/*
 * Converts transcript blocks between stored and in-memory forms and builds reasoning rows; reading
 * wraps an older reasoning block in one complete row, while writing always emits the activities
 * form.
 */
#include "protocol/model/activity.h"

namespace orvo {

ActivityItem ActivityItem::from_reasoning(ReasoningBlock block, bool complete) {
  ActivityItem item;
  item.id = Uuid::new_v4();
  item.kind = ActivityKind::reasoning;
  item.title = "Reasoning";
  item.complete = complete;
  item.reasoning = std::move(block);
  return item;
}

json::Value ActivityItem::to_value() const { return json::Codec<ActivityItem>::to_value(*this); }

TranscriptBlock TranscriptBlock::from_repr(TranscriptBlockRepr repr) {
  TranscriptBlock block;
  block.after_message = repr.after_message;
  block.turn_id = repr.turn_id;
  if (auto* reasoning = std::get_if<ReasoningBlock>(&repr.content.value)) {
    block.activities.push_back(ActivityItem::from_reasoning(std::move(*reasoning), true));
  } else {
    // The variant has only two alternatives, so anything not reasoning is the activity list and
    // std::get cannot throw here.
    block.activities = std::move(std::get<std::vector<ActivityItem>>(repr.content.value));
  }
  return block;
}

TranscriptBlockRepr TranscriptBlock::to_repr() const {
  return TranscriptBlockRepr{after_message, turn_id, StoredTranscriptBlockContent{activities}};
}

}  // namespace orvo
