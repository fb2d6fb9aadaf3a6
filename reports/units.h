/* SPDX-License-Identifier: GPL-2.0 */
#ifndef RAMGLANCE_UNITS_H
#define RAMGLANCE_UNITS_H

#include "report_services.h"

static inline unsigned long pages_to_kib(unsigned long pages)
{
	return pages << (PAGE_SHIFT - 10);
}

/*
 * Per-CPU drift lets a global node counter read below zero for a while;
 * such a reading counts as no pages at all.
 */
static inline unsigned long node_pages(enum node_stat_item item)
{
	long pages = node_stat_reading(item);

	return pages > 0 ? pages : 0;
}

#endif /* RAMGLANCE_UNITS_H */
