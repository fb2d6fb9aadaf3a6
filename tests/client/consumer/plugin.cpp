// A shared object with the static library inside it, which needs position-independent code.
#include <ramglance/ramglance.hpp>

extern "C" unsigned long long plugin_usable_total(const char* proc_dir) {
  const auto meminfo = ramglance::read_meminfo(proc_dir);
  return meminfo ? meminfo->usable_total : 0;
}
