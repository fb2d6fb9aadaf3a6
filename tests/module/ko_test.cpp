// Checks a built ramglance.ko from its ELF file: its metadata, that it
// imports exactly the symbols of the shipped symbol list, that it has no
// exit routine and, for a hardened kernel, that it was built for one. A
// vendor kernel exports only what its symbol lists name, so a new import
// must be a conscious one, made in the list too.
//
//   ramglance_ko_test [gtest flags] --ko PATH --symbol-list FILE [--expect FEATURE,...]
//                     [--config KERNEL_BUILD/.config]
//
// FEATUREs: kcfi (type ids of kernel control-flow integrity), scs (shadow
// call stack), pac (signed return addresses), bti (branch target marks),
// modversions (a CRC for every import). --config takes them from the
// kernel's own configuration (module_expectations.hpp), and the imports that
// depend on it; with --expect too, the two must agree, so that a kernel
// which lost a feature is told from a module built without it.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "module_expectations.hpp"

namespace {

std::string ko_path;
std::string symbol_list_path;
std::set<std::string> listed_features;  // --expect
std::optional<ko_test::ModuleExpectations> from_config;

// What the .ko must show: what --expect names and what the config implies.
std::set<std::string> expected_features() {
  std::set<std::string> features = listed_features;
  if (from_config) features.insert(from_config->features.begin(), from_config->features.end());
  return features;
}

struct Module {
  std::vector<std::string> modinfo;  // "key=value" records
  std::set<std::string> imports;     // undefined symbols
  std::set<std::string> defined;
  std::set<std::string> sections;
  std::string init_module_section;
  std::vector<uint32_t> instructions;                      // every executable section's words
  std::vector<std::pair<uint64_t, std::string>> versions;  // __versions: CRC, name
  uint32_t aarch64_features = 0;                           // GNU_PROPERTY_AARCH64_FEATURE_1_AND
};

// The AArch64 feature bits (BTI, PAC) of a .note.gnu.property section: the
// linker sets them only when every object of the module was built with them.
uint32_t aarch64_feature_bits(std::string_view notes) {
  while (notes.size() >= 12) {
    uint32_t name_size, desc_size, type;
    std::memcpy(&name_size, notes.data(), 4);
    std::memcpy(&desc_size, notes.data() + 4, 4);
    std::memcpy(&type, notes.data() + 8, 4);
    const size_t name_end = 12 + ((name_size + 3) & ~3u);
    const size_t note_end = name_end + ((desc_size + 7) & ~7u);
    if (note_end > notes.size()) break;
    std::string_view properties = notes.substr(name_end, desc_size);
    while (type == NT_GNU_PROPERTY_TYPE_0 && properties.size() >= 8) {
      uint32_t property, size;
      std::memcpy(&property, properties.data(), 4);
      std::memcpy(&size, properties.data() + 4, 4);
      if (property == GNU_PROPERTY_AARCH64_FEATURE_1_AND && size >= 4 && properties.size() >= 12) {
        uint32_t bits;
        std::memcpy(&bits, properties.data() + 8, 4);
        return bits;
      }
      properties.remove_prefix(std::min<size_t>(properties.size(), 8 + ((size + 7) & ~7u)));
    }
    notes.remove_prefix(note_end);
  }
  return 0;
}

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
      if ((s.sh_flags & SHF_EXECINSTR) != 0 && s.sh_type == SHT_PROGBITS) {
        const std::string_view code = contents(s);
        for (size_t offset = 0; offset + 4 <= code.size(); offset += 4) {
          uint32_t word;
          std::memcpy(&word, code.data() + offset, sizeof word);
          m.instructions.push_back(word);
        }
      }
      if (name == "__versions") {
        // struct modversion_info: an unsigned long CRC, then the name.
        constexpr size_t entry = 64;
        const std::string_view table = contents(s);
        for (size_t offset = 0; offset + entry <= table.size(); offset += entry) {
          uint64_t crc;
          std::memcpy(&crc, table.data() + offset, sizeof crc);
          const std::string_view name_field = table.substr(offset + 8, entry - 8);
          m.versions.emplace_back(crc, name_field.substr(0, name_field.find('\0')));
        }
      }
      if (name == ".note.gnu.property") m.aarch64_features = aarch64_feature_bits(contents(s));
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
    if (key != "vermagic" && key != "srcversion" && key != "retpoline") records.push_back(record);
  }
  std::sort(records.begin(), records.end());
  const std::vector<std::string> expected = {
      "depends=", "description=One-line memory reports in /proc", "import_ns=MINIDUMP",
      "license=GPL", "name=ramglance"};
  EXPECT_EQ(records, expected)
      << "no parm= or parmtype= records either: the module has no parameters";
}

// Android's symbol list format: a "[abi_symbol_list]" header, then one
// name a line, indented by two spaces, sorted and unique. An error names
// the line, so a hand edit that breaks the format is found at once.
std::set<std::string> read_symbol_list(std::string* error) {
  std::ifstream file(symbol_list_path);
  if (!file) {
    *error = symbol_list_path + ": cannot be read";
    return {};
  }
  std::set<std::string> names;
  std::string line, previous;
  for (int number = 1; std::getline(file, line); ++number) {
    const std::string where = symbol_list_path + ":" + std::to_string(number) + ": ";
    if (number == 1) {
      if (line != "[abi_symbol_list]") *error = where + "the header must be [abi_symbol_list]";
      continue;
    }
    const std::string name = line.starts_with("  ") ? line.substr(2) : std::string();
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
      *error = where + "not an indented symbol name: '" + line + "'";
      return {};
    }
    if (name <= previous) {
      *error = where + name + " is out of order or repeated";
      return {};
    }
    previous = name;
    names.insert(name);
  }
  if (names.empty() && error->empty()) *error = symbol_list_path + ": no symbols";
  return names;
}

TEST_F(Ko, ImportsExactlyTheShippedSymbolList) {
  std::string error;
  const std::set<std::string> listed = read_symbol_list(&error);
  ASSERT_TRUE(error.empty()) << error;

  // A compiler may or may not call these for a struct's initialisation or
  // copy (gcc does, clang need not): every kernel keeps them exported, and
  // the list need not name them.
  const std::set<std::string> compiler_helpers = {"memcpy", "memmove", "memset"};
  auto unmatched = [&](const std::set<std::string>& from, const std::set<std::string>& in) {
    std::vector<std::string> missing;
    for (const std::string& name : from)
      if (!in.contains(name) && !compiler_helpers.contains(name)) missing.push_back(name);
    return missing;
  };
  // The list serves every kernel: a config without the option behind an
  // import builds a module without it.
  std::set<std::string> expected = listed;
  if (from_config)
    for (const std::string& absent : from_config->absent_imports) expected.erase(absent);
  for (const std::string& name : unmatched(ko().imports, expected)) {
    if (listed.contains(name))
      ADD_FAILURE() << "imports " << name << ", which a module built for the kernel of --config"
                    << " does not (no CONFIG_" << ko_test::option_behind_import(name)
                    << "): built for another kernel?";
    else
      ADD_FAILURE() << "imported, missing from " << symbol_list_path
                    << " (a device kernel would not load the module): " << name;
  }
  for (const std::string& name : unmatched(expected, ko().imports)) {
    const std::string_view option = ko_test::option_behind_import(name);
    ADD_FAILURE() << "listed in " << symbol_list_path << ", not imported: " << name
                  << (option.empty() ? ""
                                     : " (imported only with CONFIG_" + std::string(option) +
                                           ": give --config for a kernel without it)");
  }
}

TEST_F(Ko, ExpectsWhatTheKernelsConfigSays) {
  if (!from_config || listed_features.empty()) GTEST_SKIP() << "needs both --config and --expect";
  EXPECT_EQ(from_config->features, listed_features)
      << "the kernel's .config and --expect disagree on the hardening of its modules";
}

// A hardened kernel refuses or breaks a module built without its features
// only at run time, if at all: the build must show each of them.
TEST_F(Ko, CarriesTheHardeningItsKernelExpects) {
  const std::set<std::string> features = expected_features();
  if (features.empty()) GTEST_SKIP() << "no --expect or --config given, or nothing to expect";
  auto has_instruction = [&](uint32_t word) {
    return std::find(ko().instructions.begin(), ko().instructions.end(), word) !=
           ko().instructions.end();
  };
  for (const std::string& feature : features) {
    if (feature == "kcfi") {
      // clang emits a type id for each function whose address is taken:
      // the show routines handed to single_open, seq_file's routines in proc_ops.
      for (const char* function :
           {"ramglance_proc_show", "meminfo_sw_proc_show", "meminfo_size_proc_show",
            "meminfo_specification_proc_show", "seq_read", "seq_lseek", "single_release"})
        EXPECT_TRUE(ko().defined.contains(std::string("__kcfi_typeid_") + function))
            << "no kCFI type id for " << function;
    } else if (feature == "scs") {
      // str x30, [x18], #8 and ldr x30, [x18, #-8]!: the return address
      // pushed to and popped from the shadow stack.
      EXPECT_TRUE(has_instruction(0xf800865e) && has_instruction(0xf85f8e5e))
          << "no shadow call stack push and pop";
    } else if (feature == "pac") {
      EXPECT_TRUE(has_instruction(0xd503233f) && has_instruction(0xd50323bf))
          << "no paciasp and autiasp: return addresses are not signed";
    } else if (feature == "bti") {
      EXPECT_TRUE(ko().aarch64_features & GNU_PROPERTY_AARCH64_FEATURE_1_BTI)
          << "not every object of the module is marked for BTI";
    } else if (feature == "modversions") {
      std::set<std::string> versioned;
      for (const auto& [crc, name] : ko().versions) {
        EXPECT_NE(crc, 0u) << name << " has no CRC";
        versioned.insert(name);
      }
      for (const std::string& symbol : ko().imports)
        EXPECT_TRUE(versioned.contains(symbol)) << symbol << " has no __versions entry";
    } else {
      ADD_FAILURE() << "unknown feature " << feature;
    }
  }
}

TEST_F(Ko, LoadsWithInitOnlyCodeAndHasNoExitRoutine) {
  EXPECT_EQ(ko().init_module_section, ".init.text");
  EXPECT_FALSE(ko().defined.contains("cleanup_module"));
  EXPECT_FALSE(ko().sections.contains(".exit.text"));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--ko") ko_path = value;
    if (flag == "--symbol-list") symbol_list_path = value;
    if (flag == "--expect")
      for (size_t start = 0; start <= value.size();) {
        const size_t end = std::min(value.find(',', start), value.size());
        if (end > start) listed_features.insert(value.substr(start, end - start));
        start = end + 1;
      }
    if (flag == "--config") {
      const auto config = kconfig::read(value);
      if (!config) {
        std::fprintf(stderr, "%s: %s\n", argv[0], config.error().c_str());
        return 64;
      }
      from_config = ko_test::expectations_for(*config);
    }
  }
  if (ko_path.empty() || symbol_list_path.empty()) {
    std::fprintf(stderr,
                 "usage: %s [gtest flags] --ko PATH --symbol-list FILE [--expect FEATURE,...] "
                 "[--config FILE]\n",
                 argv[0]);
    return 64;
  }
  return RUN_ALL_TESTS();
}
