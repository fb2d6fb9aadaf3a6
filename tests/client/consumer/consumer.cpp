// Prints the four report lines of the directory given, through the installed library.
#include <cstdio>
#include <ramglance/ramglance.hpp>

int main(int argc, char** argv) {
  const auto reader = ramglance::Reader::open(argc > 1 ? argv[1] : "/proc");
  const auto snapshot = reader ? reader->snapshot() : std::unexpected(reader.error());
  if (!snapshot) {
    std::fprintf(stderr, "consumer: %s\n", snapshot.error().message.c_str());
    return 1;
  }
  std::fputs(ramglance::report_lines(*snapshot).c_str(), stdout);
  return 0;
}
