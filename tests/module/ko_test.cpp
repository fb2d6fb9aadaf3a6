// Checks a built ramglance.ko from its ELF file: its metadata, the kernel
// symbols it imports and that it has no exit routine. A vendor kernel must
// list every symbol a module uses, so a new import must be a conscious one.
//
//   ramglance_ko_test [gtest flags] --ko PATH
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string ko_path;

struct Module {
  std::vector<std::string> modinfo;  // "key=value" records
  std::set<std::string> imports;     // undefined symbols
  std::set<std::string> defined;
  std::set<std::string> sections;
  std::string init_module_section;
};

// The .ko, parsed once; nullopt with a message when it is not a usable ELF64 file.
const std::optional<Module>& module(std::string* error) {
  static std::string message;
  static const std::optional<Module> parsed = [&]() -> std::optional<Module> {
    std::ifstream file(ko_path, std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(file), {}};
    if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0 ||
        image[EI_CLASS] != ELFCLASS64) {
      message = ko_path + ": not an ELF64 object";
      return std::nullopt;
    }
    auto at = [&](uint64_t offset, uint64_t size) -> const char* {
      if (offset > image.size() || size > image.size() - offset) return nullptr;
      return image.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    const char* table = at(header.e_shoff, sizeof(Elf64_Shdr) * sections.size());
    if (table == nullptr || header.e_shstrndx >= sections.size()) {
      message = ko_path + ": truncated section table";
      return std::nullopt;
    }
    std::memcpy(sections.data(), table, sizeof(Elf64_Shdr) * sections.size());
    auto contents = [&](const Elf64_Shdr& s) -> std::string_view {
      const char* data = at(s.sh_offset, s.sh_size);
      return data ? std::string_view(data, s.sh_size) : std::string_view();
    };
    auto name_in = [](std::string_view strings, uint32_t offset) {
      return offset < strings.size() ? std::string(strings.substr(offset).data()) : std::string();
    };

    Module m;
    const std::string_view section_names = contents(sections[header.e_shstrndx]);
    for (const Elf64_Shdr& s : sections) {
      const std::string name = name_in(section_names, s.sh_name);
      m.sections.insert(name);
      if (name == ".modinfo") {
        std::string_view records = contents(s);
        while (!records.empty()) {
          const size_t end = std::min(records.find('\0'), records.size());
          if (end > 0) m.modinfo.emplace_back(records.substr(0, end));
          records.remove_prefix(std::min(end + 1, records.size()));
        }
      }
      if (s.sh_type != SHT_SYMTAB || s.sh_link >= sections.size()) continue;
      const std::string_view symbols = contents(s);
      const std::string_view strings = contents(sections[s.sh_link]);
      for (size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.size();
           offset += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, symbols.data() + offset, sizeof symbol);
        const std::string name = name_in(strings, symbol.st_name);
        if (name.empty() || ELF64_ST_TYPE(symbol.st_info) == STT_SECTION) continue;
        if (symbol.st_shndx == SHN_UNDEF) {
          m.imports.insert(name);
          continue;
        }
        m.defined.insert(name);
        if (name == "init_module" && symbol.st_shndx < sections.size())
          m.init_module_section = name_in(section_names, sections[symbol.st_shndx].sh_name);
      }
    }
    return m;
  }();
  *error = message;
  return parsed;
}

class Ko : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module(&error).has_value()) << error;
  }
  const Module& ko() {
    std::string error;
    return *module(&error);
  }
};

TEST_F(Ko, CarriesItsMetadataAndNothingElseThatChangesLoading) {
  std::vector<std::string> records;
  for (const std::string& record : ko().modinfo) {
    // Records that depend on the kernel built against.
    const std::string key = record.substr(0, record.find('='));
    if (key != "vermagic" && key != "srcversion" && key != "retpoline")
      records.push_back(record);
  }
  std::sort(records.begin(), records.end());
  const std::vector<std::string> expected = {
      "depends=", "description=One-line memory reports in /proc", "import_ns=MINIDUMP",
      "license=GPL", "name=ramglance"};
  EXPECT_EQ(records, expected) << "no parm= or parmtype= records either: the module has no parameters";
}

TEST_F(Ko, ImportsOnlyTheKernelServicesItIsBuiltOn) {
  const std::set<std::string> services = {
      "proc_create", "seq_lseek",      "seq_printf", "seq_read",       "si_mem_available",
      "si_meminfo",  "si_swapinfo",    "single_open", "single_release", "vm_node_stat"};
  // What compilers, sanitizers and the module loader add on their own.
  const std::set<std::string> toolchain = {"memset", "memcpy", "__fentry__", "_mcount",
                                           "__stack_chk_fail", "module_layout"};
  const std::vector<std::string_view> toolchain_prefixes = {
      "__asan_", "__kasan_", "__tsan_", "__kcsan_", "__sanitizer_cov_", "__ubsan_",
      "__x86_indirect_thunk_", "__x86_return_thunk"};

  std::vector<std::string> unexpected;
  for (const std::string& symbol : ko().imports) {
    const bool from_toolchain =
        toolchain.contains(symbol) ||
        std::any_of(toolchain_prefixes.begin(), toolchain_prefixes.end(),
                    [&](std::string_view prefix) { return symbol.starts_with(prefix); });
    if (!services.contains(symbol) && !from_toolchain) unexpected.push_back(symbol);
  }
  EXPECT_TRUE(unexpected.empty()) << "new kernel dependencies: " << testing::PrintToString(unexpected);

  std::vector<std::string> unused;
  std::set_difference(services.begin(), services.end(), ko().imports.begin(), ko().imports.end(),
                      std::back_inserter(unused));
  EXPECT_TRUE(unused.empty()) << "services no longer imported: " << testing::PrintToString(unused);
}

TEST_F(Ko, LoadsWithInitOnlyCodeAndHasNoExitRoutine) {
  EXPECT_EQ(ko().init_module_section, ".init.text");
  EXPECT_FALSE(ko().defined.contains("cleanup_module"));
  EXPECT_FALSE(ko().sections.contains(".exit.text"));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--ko") ko_path = argv[i + 1];
  if (ko_path.empty()) {
    std::fprintf(stderr, "usage: %s [gtest flags] --ko PATH\n", argv[0]);
    return 64;
  }
  return RUN_ALL_TESTS();
}
