#pragma once
// The git checkpoint taken at the end of a turn: the ref holding the snapshot of the
// task's working tree and the lines the turn added and deleted, per file and in total.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace orvo {

enum class CheckpointStatus : std::uint8_t {
  ready,        // the snapshot was taken
  unavailable,  // the task's folder is not inside a git work tree
  error,        // capturing failed; the turn handling captures again
};

struct CheckpointFile {
  std::string path;  // as git's numstat prints it
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;

  friend bool operator==(const CheckpointFile&, const CheckpointFile&) = default;
};

struct Checkpoint {
  std::uint64_t turn_count = 0;
  std::string git_ref;  // full name of the turn's end ref
  CheckpointStatus status = CheckpointStatus::ready;
  std::vector<CheckpointFile> files;
  std::uint64_t additions = 0;  // sums over files
  std::uint64_t deletions = 0;
  std::uint64_t created_at = 0;  // whole seconds since the Unix epoch

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

}  // namespace orvo

namespace orvo::json {

template <>
struct Enum<CheckpointStatus> {
  static constexpr std::string_view name = "CheckpointStatus";
  static constexpr std::array<std::string_view, 3> names = {"ready", "unavailable", "error"};
};

template <>
struct Record<CheckpointFile> {
  static constexpr std::string_view name = "CheckpointFile";
  static constexpr auto fields = std::tuple{required("path", &CheckpointFile::path),
                                            required("additions", &CheckpointFile::additions),
                                            required("deletions", &CheckpointFile::deletions)};
};

template <>
struct Record<Checkpoint> {
  static constexpr std::string_view name = "Checkpoint";
  static constexpr auto fields = std::tuple{
      required("turn_count", &Checkpoint::turn_count),   required("git_ref", &Checkpoint::git_ref),
      required("status", &Checkpoint::status),           with_default("files", &Checkpoint::files),
      with_default("additions", &Checkpoint::additions), with_default("deletions", &Checkpoint::deletions),
      required("created_at", &Checkpoint::created_at)};
};

}  // namespace orvo::json
