// SPDX-License-Identifier: GPL-2.0
/*
 * The marketed RAM size: the usable total rounded up to whole GiB, then to
 * the next standard capacity. It is worked out on the first read and served
 * from a cache from then on.
 */
#include "reports.h"
#include "units.h"

/* KiB in one GiB. */
#define KIB_PER_GIB SZ_1M

static int has_inited;
static unsigned long long total_ram;

unsigned long long calc_total_ram(unsigned long long usable_kib)
{
	/* GiB; totals above the last step keep their whole-GiB size. */
	static const u32 ram_array[] = { 0, 4, 6, 8, 12, 16, 24, 32 };
	u32 gib = DIV_ROUND_UP_ULL(usable_kib, KIB_PER_GIB);
	unsigned int step;

	if (gib <= ram_array[ARRAY_SIZE(ram_array) - 1]) {
		for (step = 1; ram_array[step] < gib; step++)
			;
		gib = ram_array[step];
	}
	return (unsigned long long)gib * KIB_PER_GIB;
}

int meminfo_specification_proc_show(struct seq_file *m, void *v)
{
	/*
	 * Racing first readers may each fill the cache; they store the same
	 * value, each in one whole write.
	 */
	if (!smp_load_acquire(&has_inited)) {
		struct sysinfo i = {};

		si_meminfo(&i);
		WRITE_ONCE(total_ram, calc_total_ram(pages_to_kib(i.totalram)));
		/* Pairs with the acquire above: the value is seen before the flag. */
		smp_store_release(&has_inited, 1);
	}

	seq_printf(m, "MemTotal:       %llu KB\n", READ_ONCE(total_ram));
	return 0;
}
