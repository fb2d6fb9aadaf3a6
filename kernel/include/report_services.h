/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the report code in reports/ needs from the kernel, and nothing more.
 * The host tests build the same report code against a stand-in of this
 * header, so everything here must be a kernel header or a static inline.
 */
#ifndef RAMGLANCE_REPORT_SERVICES_H
#define RAMGLANCE_REPORT_SERVICES_H

#include <linux/math.h>
#include <linux/mm.h>
#include <linux/seq_file.h>
#include <linux/sizes.h>
#include <linux/swap.h>
#include <linux/vmstat.h>

/* One raw reading of a global node counter, which may be negative. */
static inline long node_stat_reading(enum node_stat_item item)
{
	return atomic_long_read(&vm_node_stat[item]);
}

#endif /* RAMGLANCE_REPORT_SERVICES_H */
