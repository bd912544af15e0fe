// What the daemon programs load before main: only the C library. Every further shared
// library costs start-up time before the ready line, and a shared C++ library would bring
// a second copy of the C++ runtime that the programs link in.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "daemon_process.h"

namespace orvo {
namespace {

// The DT_NEEDED names of a 64-bit ELF file, read through its section headers.
std::vector<std::string> needed_libraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), sizeof(Elf64_Ehdr)) << path;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0) << path;
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64) << path;
  auto section = [&](std::size_t index) {
    Elf64_Shdr s;
    std::memcpy(&s, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
    return s;
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    Elf64_Shdr strings = section(dynamic.sh_link);
    for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, bytes.data() + dynamic.sh_offset + off, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED) names.emplace_back(bytes.data() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  return names;
}

TEST(Linkage, DaemonProgramsLoadOnlyTheCLibrary) {
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6"};
  for (const std::string& program : {testing::kRealDaemon, testing::kFakeBackendDaemon}) {
    auto names = needed_libraries(program);
    EXPECT_FALSE(names.empty()) << program << " is expected to be dynamically linked against the C library";
    for (const auto& name : names) {
      EXPECT_TRUE(allowed.contains(name) || name.starts_with("ld-linux")) << program << " loads " << name;
    }
  }
}

}  // namespace
}  // namespace orvo
