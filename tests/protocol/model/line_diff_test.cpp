#include "protocol/model/line_diff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/process.h"
#include "support/bounded_child.h"
#include "support/temp_dir.h"

namespace orvo {
namespace {

std::string lines_of(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto l : lines) (text += l) += '\n';
  return text;
}

TEST(LineDiff, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("\n"), V{""});
  EXPECT_EQ(split_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\r\n\r"), (V{"a\r", "\r"}));
}

TEST(LineDiff, Hunks) {
  const struct {
    std::string old_text, new_text;
    std::optional<std::string> diff;
    std::uint64_t additions, deletions;
  } cases[] = {
      {"a\nb\nc", "a\nc", "@@\n a\n-b\n c\n", 0, 1},
      {"same\n", "same", std::nullopt, 0, 0},
      {"a\r\n", "a", std::nullopt, 0, 0},
      {"", "", std::nullopt, 0, 0},
      {"", "x\ny", "@@\n+x\n+y\n", 2, 0},
      {"x\ny\n", "", "@@\n-x\n-y\n", 0, 2},
      // A replacement writes its deletions first.
      {"1\n2\n3\n", "1\nA\nB\n3\n", "@@\n 1\n-2\n+A\n+B\n 3\n", 2, 1},
      // Three lines of context on each side, no more.
      {lines_of({"1", "2", "3", "4", "5", "x", "6", "7", "8", "9"}),
       lines_of({"1", "2", "3", "4", "5", "6", "7", "8", "9"}), "@@\n 3\n 4\n 5\n-x\n 6\n 7\n 8\n", 0, 1},
      // Six unchanged lines between two changes keep one hunk; seven split it.
      {lines_of({"x", "1", "2", "3", "4", "5", "6", "y"}), lines_of({"1", "2", "3", "4", "5", "6"}),
       "@@\n-x\n 1\n 2\n 3\n 4\n 5\n 6\n-y\n", 0, 2},
      {lines_of({"x", "1", "2", "3", "4", "5", "6", "7", "y"}), lines_of({"1", "2", "3", "4", "5", "6", "7"}),
       "@@\n-x\n 1\n 2\n 3\n@@\n 5\n 6\n 7\n-y\n", 0, 2},
  };
  for (const auto& c : cases) {
    DiffSummary d = line_diff(c.old_text, c.new_text);
    EXPECT_EQ(d.diff, c.diff) << c.old_text << "|" << c.new_text;
    EXPECT_EQ(d.additions, c.additions) << c.old_text << "|" << c.new_text;
    EXPECT_EQ(d.deletions, c.deletions) << c.old_text << "|" << c.new_text;
  }
}

TEST(LineDiff, BodyLimitAcrossHunks) {
  // 400 hunks of 1 deletion, 1 insertion and context: the text stops at 1000 body lines
  // (the "@@" lines not counted), the counts do not.
  std::string a, b;
  for (int i = 0; i < 400; ++i) {
    for (int k = 0; k < 8; ++k) (a += "same\n"), (b += "same\n");
    a += "old" + std::to_string(i) + "\n";
    b += "new" + std::to_string(i) + "\n";
  }
  DiffSummary d = line_diff(a, b);
  EXPECT_EQ(d.additions, 400u);
  EXPECT_EQ(d.deletions, 400u);
  std::size_t body = 0;
  for (auto line : split_lines(*d.diff)) body += line != "@@";
  EXPECT_EQ(body, 1000u);
  EXPECT_FALSE(d.diff->ends_with("@@\n")) << "no hunk header without body lines";
}

// Counts and a minimal script agree with git on generated texts.
class LineDiffOracle : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "gitconfig").flush(); }

  std::pair<std::uint64_t, std::uint64_t> git_numstat(const std::string& a, const std::string& b) {
    std::ofstream(dir_ / "a") << a;
    std::ofstream(dir_ / "b") << b;
    process::Command cmd("git", {"diff", "--no-index", "--numstat", "--minimal", "--", "a", "b"});
    cmd.cwd = dir_;
    cmd.set_env("HOME", dir_.string()).set_env("GIT_CONFIG_GLOBAL", (dir_ / "gitconfig").string());
    cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
    process::RunOptions options;
    options.limit = std::chrono::seconds(60);
    auto out = process::run(std::move(cmd), options);
    EXPECT_TRUE(out.has_value());
    if (!out) return {0, 0};
    EXPECT_LE(out->status.code().value_or(-1), 1) << out->stderr_bytes;
    std::uint64_t adds = 0, dels = 0;
    std::sscanf(out->stdout_bytes.c_str(), "%lu\t%lu", &adds, &dels);
    return {adds, dels};
  }

  test_support::TempDir temp_{"orvo-line-diff"};
  const std::filesystem::path dir_ = temp_.path();
};

std::string random_text(std::mt19937& rng, int max_lines, int alphabet) {
  std::uniform_int_distribution<int> count(0, max_lines), word(0, alphabet - 1);
  std::string text;
  for (int i = count(rng); i > 0; --i) text += "line " + std::to_string(word(rng)) + "\n";
  return text;
}

// `text` with about `percent` of its lines replaced, deleted or followed by new ones.
std::string mutated(std::mt19937& rng, const std::string& text, int percent) {
  std::uniform_int_distribution<int> roll(0, 99), op(0, 2);
  std::string out;
  int n = 0;
  for (auto line : split_lines(text)) {
    if (roll(rng) < percent) {
      switch (op(rng)) {
        case 0: out += "changed " + std::to_string(n++) + "\n"; break;
        case 1: break;
        default: (out += line) += "\nadded " + std::to_string(n++) + "\n"; break;
      }
    } else {
      (out += line) += '\n';
    }
  }
  return out;
}

TEST_F(LineDiffOracle, CountsEqualGitNumstat) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 40; ++round) {
    // Few distinct lines, so that many common subsequences compete.
    std::string a = random_text(rng, 60, 4);
    std::string b = round % 2 ? random_text(rng, 60, 4) : mutated(rng, a, 30);
    DiffSummary d = line_diff(a, b);
    EXPECT_EQ(std::pair(d.additions, d.deletions), git_numstat(a, b)) << "round " << round;
  }
  for (int round = 0; round < 4; ++round) {
    std::string a = random_text(rng, 3000, 50);
    std::string b = mutated(rng, a, 5);
    DiffSummary d = line_diff(a, b);
    EXPECT_EQ(std::pair(d.additions, d.deletions), git_numstat(a, b)) << "large round " << round;
  }
}

TEST(LineDiff, LargeInputsInLinearMemory) {
  // Two 200,000-line files with 1% of the lines changed, then a rewrite of every line. A
  // table over both line lists would need 4e10 cells; the comparison must fit in a few
  // hundred megabytes.
  constexpr int kLines = 200'000;
  std::mt19937 rng(7);
  std::string a;
  for (int i = 0; i < kLines; ++i) a += "line " + std::to_string(i) + " of a generated source file\n";
  std::string b = mutated(rng, a, 1);

  // The child gives up after a minute and may map at most 256 MiB more than now.
  const test_support::ChildEnd end = test_support::run_bounded(
      [&] {
        DiffSummary d = line_diff(a, b);
        const bool counted = d.additions > 1000 && d.deletions > 1000 && d.additions < 4000 && d.deletions < 4000;
        // A whole-file rewrite: every line replaced.
        std::string rewritten;
        for (int i = 0; i < kLines; ++i) rewritten += "rewritten line " + std::to_string(i) + "\n";
        DiffSummary all = line_diff(a, rewritten);
        const bool replaced = all.additions == kLines && all.deletions == kLines;
        return counted && replaced && d.diff ? 0 : 2;
      },
      256u << 20);
  ASSERT_EQ(end.signal, 0);
  EXPECT_EQ(end.code, 0) << "2: wrong counts, 4: out of memory";
}

}  // namespace
}  // namespace orvo
