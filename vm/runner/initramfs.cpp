/*
 * Writes a "newc" cpio archive front to back in one pass. Each kind of entry goes through entry(),
 * which writes header and name, then data, and pads after both. The inode number and the byte
 * count run on from entry to entry, so one writer serves one archive. The trailer must come last,
 * and a call that throws earlier leaves an archive without one.
 */
#include "initramfs.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "protocol.hpp"

namespace vm {

namespace {

class CpioWriter {
 public:
  explicit CpioWriter(const std::filesystem::path& path) : out_(path, std::ios::binary) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }

  void directory(const std::string& name) { entry(name, S_IFDIR | 0755, {}, 0, 0); }
  void character_device(const std::string& name, unsigned major, unsigned minor) {
    entry(name, S_IFCHR | 0600, {}, major, minor);
  }
  // Reads the whole source into memory first, because the header that precedes the data has to
  // carry its size.
  void file(const std::string& name, unsigned permissions, const std::filesystem::path& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + source.string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text(name, permissions, data);
  }
  void text(const std::string& name, unsigned permissions, const std::string& data) {
    entry(name, S_IFREG | permissions, data, 0, 0);
  }
  // Stream errors stick, so this one check after the flush also catches a write that failed in an
  // earlier entry.
  void finish() {
    entry("TRAILER!!!", 0, {}, 0, 0);
    out_.flush();
    if (!out_) throw std::runtime_error("writing the initramfs failed");
  }

 private:
  void entry(const std::string& name, unsigned mode, const std::string& data, unsigned rdev_major,
             unsigned rdev_minor) {
    // clang-format off
    const unsigned fields[] = {
        ++inode_, mode, /* uid, gid */ 0, 0, /* links */ S_ISDIR(mode) ? 2u : 1u, /* mtime */ 0,
        static_cast<unsigned>(data.size()), /* device */ 0, 0, rdev_major, rdev_minor,
        static_cast<unsigned>(name.size() + 1), /* checksum */ 0,
    };
    // clang-format on
    std::string header = "070701";
    // Each field takes exactly eight hex digits, and the ninth byte of the buffer holds snprintf's
    // NUL. With the six-byte magic, thirteen fields make a header of 110 bytes.
    for (unsigned field : fields) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08X", field);
      header += hex;
    }
    // The NUL is part of the name and is counted in its size field: "init" counts as 5, so header
    // and name end at 115 and are padded to 116.
    write_padded(header + name + '\0');
    write_padded(data);
  }

  // Header, name and data each end on a four-byte boundary.
  void write_padded(const std::string& bytes) {
    out_ << bytes;
    written_ += bytes.size();
    while (written_ % 4) {
      out_.put('\0');
      ++written_;
    }
  }

  std::ofstream out_;
  std::size_t written_ = 0;
  unsigned inode_ = 0;
};

}  // namespace

void write_initramfs(const std::filesystem::path& archive, const std::filesystem::path& init,
                     const std::vector<std::filesystem::path>& modules,
                     const std::vector<std::filesystem::path>& kernel_modules) {
  CpioWriter cpio(archive);
  // The kernel's unpacker creates no missing parents, so a directory has to come before what it
  // holds.
  cpio.directory("dev");
  cpio.character_device("dev/console", 5, 1);
  cpio.file("init", 0755, init);
  for (const auto& module : modules) {
    namespace fs = std::filesystem;
    const bool program =
        (fs::status(module).permissions() & fs::perms::owner_exec) != fs::perms::none;
    cpio.file(module.filename().string(), program ? 0755 : 0644, module);
  }
  if (!kernel_modules.empty()) {
    const std::string dir(protocol::kernel_modules_dir.substr(1));
    cpio.directory(dir);
    std::string load;
    std::set<std::string> names;
    for (const auto& module : kernel_modules) {
      const std::string name = module.filename().string();
      // Only the file name survives in the archive, so modules from different source directories
      // can collide here.
      if (!names.insert(name).second) throw std::runtime_error("two kernel modules named " + name);
      cpio.file(dir + "/" + name, 0644, module);
      load += name + '\n';
    }
    cpio.text(std::string(protocol::kernel_modules_list.substr(1)), 0644, load);
  }
  cpio.finish();
}

}  // namespace vm
