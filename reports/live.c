// SPDX-License-Identifier: GPL-2.0
/*
 * The live reports: every read takes a fresh reading of the kernel's
 * memory statistics. The values of one line are each current when read,
 * not one consistent set; nothing is locked.
 */
#include "reports.h"
#include "units.h"

struct mem_swapinfo {
	unsigned long free_swap;
	unsigned long active_anon;
	unsigned long inactive_anon;
};

int ramglance_proc_show(struct seq_file *m, void *v)
{
	struct sysinfo i = {};
	unsigned long available, file;

	si_meminfo(&i);
	available = si_mem_available();
	file = node_pages(NR_ACTIVE_FILE);
	file += node_pages(NR_INACTIVE_FILE);

	seq_printf(m, "Fr:%lu,Av:%lu,Fc:%lu\n", pages_to_kib(i.freeram),
		   pages_to_kib(available), pages_to_kib(file));
	return 0;
}

int meminfo_sw_proc_show(struct seq_file *m, void *v)
{
	struct sysinfo i = {};
	struct mem_swapinfo swap;

	si_swapinfo(&i);
	swap.free_swap = i.freeswap;
	swap.active_anon = node_pages(NR_ACTIVE_ANON);
	swap.inactive_anon = node_pages(NR_INACTIVE_ANON);

	seq_printf(m, "Sf:%lu,As:%lu\n", pages_to_kib(swap.free_swap),
		   pages_to_kib(swap.inactive_anon + swap.active_anon));
	return 0;
}

int meminfo_size_proc_show(struct seq_file *m, void *v)
{
	struct sysinfo i = {};

	si_meminfo(&i);
	seq_printf(m, "%lu\n", pages_to_kib(i.totalram));
	return 0;
}
