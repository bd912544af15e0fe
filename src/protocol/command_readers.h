#pragma once
// Internal to the command reader: the record readers of the commands with fields are
// instantiated in three sources so that they compile in parallel. command.cpp
// declares them all; each group's source defines its own.

#include "protocol/command.h"

// Kept as written: clang-format 14 lays these lists out differently on every run.
// clang-format off
// Session runtime and terminal commands.
#define ORVO_SESSION_COMMANDS(X) \
  X(Start)                       \
  X(Prompt)                      \
  X(Steer)                       \
  X(StopBackgroundWork)          \
  X(Respond)                     \
  X(RespondUserInput)            \
  X(RunComputerTool)             \
  X(RejectComputerTool)          \
  X(ApplyOptions)                \
  X(Rollback)                    \
  X(Fork)                        \
  X(OpenTerminal)                \
  X(WriteTerminal)               \
  X(ResizeTerminal)              \
  X(ForkProviderSession)         \
  X(Workspace)

// Service, task-state, blob, attachment and draft commands.
#define ORVO_SERVICE_COMMANDS(X) \
  X(UpdateSettings)              \
  X(ProbeProvider)               \
  X(FetchPlanUsage)              \
  X(ProbeComputerPermissions)    \
  X(LoadUsageHistory)            \
  X(LoadSkills)                  \
  X(SetSkillsEnabled)            \
  X(TrashSkills)                 \
  X(SaveTaskState)               \
  X(HydrateSession)              \
  X(SearchSessionMessages)       \
  X(SaveComposerDrafts)          \
  X(ApplyComposerDraftChanges)   \
  X(StoreBlob)                   \
  X(ImportAttachment)            \
  X(ImportPathAttachment)        \
  X(ReadBlob)                    \
  X(ReadAttachment)              \
  X(ForkSessionFromResponse)     \
  X(RewindSessionToMessage)
// clang-format on

#define ORVO_COMMAND_READERS(Alt, prefix)                                                                         \
  prefix template Status read_record_members<orvo::Command::Alt>(const Object&, orvo::Command::Alt&, Ctx&,        \
                                                                 std::size_t);                                    \
  prefix template Status read_record_elements<orvo::Command::Alt>(const Array&, std::size_t, orvo::Command::Alt&, \
                                                                  Ctx&, std::string_view);

#define ORVO_DECLARE_COMMAND_READERS(Alt) ORVO_COMMAND_READERS(Alt, extern)
#define ORVO_DEFINE_COMMAND_READERS(Alt) ORVO_COMMAND_READERS(Alt, )
