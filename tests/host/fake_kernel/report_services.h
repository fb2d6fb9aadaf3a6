/*
 * Stand-in for the kernel side of the report code, for host tests: the
 * same names the kernel offers, backed by values a test sets (see
 * fake_kernel.hpp). PAGE_SHIFT comes from the build, one library per page
 * size.
 */
#ifndef RAMGLANCE_FAKE_REPORT_SERVICES_H
#define RAMGLANCE_FAKE_REPORT_SERVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t u32;

struct seq_file;

struct sysinfo {
	unsigned long totalram;
	unsigned long freeram;
	unsigned long totalswap;
	unsigned long freeswap;
};

enum node_stat_item {
	NR_INACTIVE_ANON,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_VM_NODE_STAT_ITEMS
};

void si_meminfo(struct sysinfo *val);
void si_swapinfo(struct sysinfo *val);
long si_mem_available(void);
long node_stat_reading(enum node_stat_item item);
__attribute__((format(printf, 2, 3))) void seq_printf(struct seq_file *m, const char *fmt, ...);

#define SZ_1M 0x00100000
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define DIV_ROUND_UP_ULL(n, d) (((unsigned long long)(n) + (d) - 1) / (d))

/* The kernel's marked accesses and barriers, as ThreadSanitizer knows them. */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)

#ifdef __cplusplus
}
#endif

#endif
