// The agent-family table: every provider has exactly one row, and every row gives what
// its readers call.

#include "core/catalog/agent_family.h"

#include <gtest/gtest.h>

#include <map>

#include "core/catalog/model.h"

namespace orvo::agent_family {
namespace {

TEST(AgentFamilies, EveryProviderIsServedOnceWithWhatItsReadersCall) {
  // Counts rows per provider across all families, so a provider listed twice is caught by the
  // final check.
  std::map<ProviderKind, int> rows;
  for (const Family& family : families()) {
    EXPECT_NE(family.start, nullptr) << family.name;
    for (const Served& s : family.serves) {
      const std::string name(provider_kind::wire_name(s.provider));
      ++rows[s.provider];
      // Both lookups must return the very family and row being visited, compared by address, so
      // they point into the table itself.
      EXPECT_EQ(family_of(s.provider), &family) << name;
      EXPECT_EQ(&served(s.provider), &s) << name;
      // A native conversation copy needs a request builder, and a conversation check needs a
      // message to give when there is none.
      if (s.copy == ConversationCopy::native) {
        EXPECT_NE(s.copy_request, nullptr) << name;
      }
      if (s.has_conversation != nullptr) {
        EXPECT_FALSE(s.no_conversation.empty()) << name;
      }
    }
  }
  // Driven by provider_kind::all, so a provider that no family serves shows up with a count of
  // zero.
  for (ProviderKind p : provider_kind::all) EXPECT_EQ(rows[p], 1) << provider_kind::wire_name(p);
}

TEST(AgentFamilies, ProgramsLookedForOnTheSearchPath) {
  const std::map<ProviderKind, std::string_view> commands = {{ProviderKind::amp, "amp"},
                                                             {ProviderKind::claude, "claude"},
                                                             {ProviderKind::codex, "codex"},
                                                             {ProviderKind::cursor, "cursor-agent"},
                                                             {ProviderKind::deep_seek, "dsh"},
                                                             {ProviderKind::fx, "fx"},
                                                             {ProviderKind::open_code, "opencode"},
                                                             {ProviderKind::grok, "grok"},
                                                             {ProviderKind::kimi, "kimi"},
                                                             {ProviderKind::oh_my_pi, "omp"},
                                                             {ProviderKind::pi, "pi"}};
  // commands.at throws for a provider missing from the map, so each new provider must get an entry
  // here.
  for (ProviderKind p : provider_kind::all) EXPECT_EQ(model::provider_command_name(p), commands.at(p));
}

}  // namespace
}  // namespace orvo::agent_family
