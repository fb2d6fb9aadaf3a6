// The textfile writer of --output: what it replaces, and how a watch keeps the file through
// failures that heal.
#include "textfile.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "test_support.hpp"

// Stand-ins for the writer's fsync, renameat2 and unlink, for this binary's own calls: a change
// at the output after the writer's first look comes once its temporary file is synced, fsync can
// fail as on a disk that fails or a quota that is full, renameat2 as on a file system without
// RENAME_NOREPLACE, and unlink as on one turned read-only.
namespace {
std::function<void()> after_fsync;  // run once, by the next fsync
int fsync_error = 0;                // while not 0, fsync fails with it
bool without_noreplace = false;
int unlink_error = 0;  // while not 0, unlink fails with it
}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (fsync_error != 0) {
    errno = fsync_error;
    return -1;
  }
  const int result = real(fd);
  if (after_fsync) std::exchange(after_fsync, nullptr)();
  return result;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
  static const auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(
      ::dlsym(RTLD_NEXT, "renameat2"));
  if (without_noreplace && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return real(from_dir, from, to_dir, to, flags);
}

extern "C" int unlink(const char* path) {
  static const auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
  if (unlink_error != 0) {
    errno = unlink_error;
    return -1;
  }
  return real(path);
}

namespace ramglance::cli {
namespace {

using test::listing;
using test::read_file;

// What is no regular file is refused before anything is written, and may appear at the output
// after the writer first looked: the rename that replaces nothing, and the look again before a
// rename that may, keep it.
TEST(TextFile, RefusesWhatIsNoRegularFileWheneverItAppears) {
  enum At { nothing, file, fifo };
  const struct {
    const char* name;
    At first;         // at the output when the writer first looks
    bool noreplace;   // whether renameat2 has RENAME_NOREPLACE
    bool fifo_after;  // a FIFO in place of whatever is there once the temporary file is synced
  } cases[] = {
      {"a FIFO from the first", fifo, true, false},
      {"a FIFO where nothing was", nothing, true, true},
      {"a FIFO in place of the file", file, true, true},
      {"a FIFO where nothing was, without RENAME_NOREPLACE", nothing, false, true},
      {"the file, without RENAME_NOREPLACE", file, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir out;
    const std::string path = (out.path() / "ramglance.prom").string();
    if (c.first == file) out.write("ramglance.prom", "old\n");
    if (c.first == fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    bool synced = false;
    after_fsync = [&] {
      synced = true;
      // The file synced is the temporary one, hidden beside the output.
      const auto names = listing(out.path());
      const auto temporary = std::ranges::find_if(names, [&](const auto& name) {
        return name.first.starts_with(out.str() + "/.ramglance.prom.");
      });
      EXPECT_TRUE(temporary != names.end() &&
                  temporary->first.size() == path.size() + std::string_view(".XXXXXX").size() + 1)
          << "no temporary .ramglance.prom.XXXXXX";
      if (!c.fifo_after) return;
      std::filesystem::remove(path);
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    without_noreplace = !c.noreplace;
    const auto replaced = replace_file(path, "new\n");
    without_noreplace = false;
    after_fsync = nullptr;
    EXPECT_EQ(synced, c.first != fifo);
    if (c.first == fifo || c.fifo_after) {
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().message, path + ": is a FIFO, not a regular file: not replaced");
      EXPECT_FALSE(replaced.error().heals);
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::fifo);
    } else {
      EXPECT_TRUE(replaced) << replaced.error().message;
      EXPECT_EQ(read_file(path), "new\n");
    }
    EXPECT_EQ(listing(out.path()).size(), 1u);  // no temporary file left
  }
}

// A way the writer's folder stops taking the file for a while: BREAK makes it so, HEAL undoes
// it, and the writer says WHY once.
struct Cause {
  const char* name;
  std::function<void()> break_it, heal;
  std::string why;
};

// Runs the writer of FILE through CAUSE: the file is written, then not for two snapshots, which
// leave it whole as it was, with nothing beside it, and one message; then again, saying so.
// WRITE is the writer's call, which may run as another user.
void keeps_the_file_through(
    const Cause& cause, const std::string& file,
    const std::function<Written(TextFileWriter&, std::string_view, std::ostream&)>& write =
        [](TextFileWriter& writer, std::string_view text, std::ostream& err) {
          return writer.write(text, err);
        }) {
  SCOPED_TRACE(cause.name);
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  TextFileWriter writer(file);
  std::ostringstream err;
  ASSERT_EQ(write(writer, "first\n", err), Written::yes) << err.str();
  const auto written = listing(folder);
  cause.break_it();
  for (const char* text : {"second\n", "third\n"}) {
    EXPECT_EQ(write(writer, text, err), Written::not_now) << text;
    if (std::filesystem::exists(folder)) {
      EXPECT_EQ(read_file(file), "first\n") << text;
      EXPECT_EQ(listing(folder), written) << text;
    }
  }
  EXPECT_EQ(err.str(), "ramglance: " + file + ": " + cause.why +
                           "; left as it was, tried again at each snapshot\n");
  cause.heal();
  err.str("");
  EXPECT_EQ(write(writer, "fourth\n", err), Written::yes);
  EXPECT_EQ(err.str(), "ramglance: " + file + ": written again, after 2 snapshots not written\n");
  EXPECT_EQ(read_file(file), "fourth\n");
  EXPECT_EQ(listing(folder), written);
}

// A disk that fails, or a quota that is full, as fsync finds them.
TEST(TextFileWriter, KeepsTheFileThroughAFailingDiskOrAFullQuota) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "ramglance.prom").string();
  for (const auto& [error, why] :
       {std::pair{EIO, "Input/output error"}, std::pair{EDQUOT, "Disk quota exceeded"}}) {
    keeps_the_file_through({why, [error] { fsync_error = error; }, [] { fsync_error = 0; },
                            std::string("cannot sync: ") + why},
                           file);
    fsync_error = 0;
  }
}

// Sets the effective user of this process to USER for as long as it lasts, from root.
class AsUser {
 public:
  explicit AsUser(uid_t user) { EXPECT_EQ(::seteuid(user), 0); }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  ~AsUser() { EXPECT_EQ(::seteuid(0), 0); }
};

// A file system that fills up, is remounted read-only, loses the folder or its write
// permission, on a tmpfs of the test's own.
TEST(TextFileWriter, KeepsTheFileThroughAFileSystemThatHeals) {
  test::TempDir dir;
  test::Tmpfs disk(dir.path());
  if (const std::string why_not = disk.mount(); !why_not.empty()) GTEST_SKIP() << why_not;
  const std::filesystem::path folder = disk.path() / "textfile";
  std::filesystem::create_directory(folder);
  const std::string file = (folder / "ramglance.prom").string();
  const std::string in_folder = "cannot create a temporary file in " + folder.string() + ": ";
  const Cause causes[] = {
      {"a full disk", [&] { disk.fill(); }, [&] { disk.empty(); },
       "cannot write: No space left on device"},
      {"a read-only file system", [&] { ASSERT_TRUE(disk.remount(true)); },
       [&] { ASSERT_TRUE(disk.remount(false)); }, in_folder + "Read-only file system"},
      {"the folder gone", [&] { std::filesystem::remove_all(folder); },
       [&] { std::filesystem::create_directory(folder); }, in_folder + "No such file or directory"},
  };
  for (const Cause& cause : causes) keeps_the_file_through(cause, file);

  // Root, who mounted it, writes where it likes: the writer runs as nobody, who owns the folder.
  constexpr uid_t nobody = 65534;
  std::filesystem::remove(file);
  ASSERT_EQ(::chown(folder.c_str(), nobody, -1), 0);
  const auto mode = [&](int bits) {
    std::filesystem::permissions(folder, static_cast<std::filesystem::perms>(bits));
  };
  keeps_the_file_through({"a folder not writable", [&] { mode(0555); }, [&] { mode(0755); },
                          in_folder + "Permission denied"},
                         file,
                         [](TextFileWriter& writer, std::string_view text, std::ostream& err) {
                           const AsUser as(nobody);
                           return writer.write(text, err);
                         });
}

// Each change of cause is told, even back to one told before; the same cause again is not.
TEST(TextFileWriter, SaysEachChangeOfCause) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "ramglance.prom").string();
  TextFileWriter writer(file);
  std::ostringstream err;
  for (const int error : {EIO, EIO, EDQUOT, EIO, EIO}) {
    fsync_error = error;
    EXPECT_EQ(writer.write("never\n", err), Written::not_now);
  }
  fsync_error = 0;
  EXPECT_EQ(writer.write("at last\n", err), Written::yes);
  const std::string failed = "ramglance: " + file + ": cannot sync: ";
  const std::string kept = "; left as it was, tried again at each snapshot\n";
  EXPECT_EQ(err.str(), failed + "Input/output error" + kept + failed + "Disk quota exceeded" +
                           kept + failed + "Input/output error" + kept + "ramglance: " + file +
                           ": written again, after 5 snapshots not written\n");
  EXPECT_EQ(read_file(file), "at last\n");
  EXPECT_EQ(listing(dir.path()).size(), 1u);
}

// A disk that fails, then turns read-only before the temporary file is removed, keeps it: the
// next write removes it.
TEST(TextFileWriter, RemovesATemporaryFileLeftBehindAtALaterWrite) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "ramglance.prom").string();
  TextFileWriter writer(file);
  std::ostringstream err;
  fsync_error = EIO;
  unlink_error = EROFS;
  EXPECT_EQ(writer.write("never\n", err), Written::not_now);
  fsync_error = unlink_error = 0;
  const auto kept = listing(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].first.starts_with(dir.str() + "/.ramglance.prom.")) << kept[0].first;
  EXPECT_EQ(writer.write("at last\n", err), Written::yes);
  EXPECT_EQ(listing(dir.path()).size(), 1u);
  EXPECT_EQ(read_file(file), "at last\n");
}

// What no wait mends ends the watch: something at the file that is no regular file, or a path
// that cannot name a file.
TEST(TextFileWriter, StopsAtWhatCannotHeal) {
  test::TempDir dir;
  dir.write("plain", "");
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {dir.str(), dir.str() + ": is a directory, not a regular file: not replaced"},
      {dir.str() + "/plain/ramglance.prom",
       dir.str() + "/plain/ramglance.prom: cannot stat: Not a directory"},
  };
  for (const auto& c : cases) {
    TextFileWriter writer(c.file);
    std::ostringstream err;
    EXPECT_EQ(writer.write("text\n", err), Written::never) << c.file;
    EXPECT_EQ(err.str(), "ramglance: " + c.message + '\n');
  }
}

}  // namespace
}  // namespace ramglance::cli
