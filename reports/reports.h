/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The four report lines of ramglance. Each show routine writes one line
 * into the seq_file it is handed and returns 0.
 */
#ifndef RAMGLANCE_REPORTS_H
#define RAMGLANCE_REPORTS_H

struct seq_file;

int ramglance_proc_show(struct seq_file *m, void *v);
int meminfo_sw_proc_show(struct seq_file *m, void *v);
int meminfo_size_proc_show(struct seq_file *m, void *v);
int meminfo_specification_proc_show(struct seq_file *m, void *v);

/* Marketed capacity in KiB for a usable total of @usable_kib KiB. */
unsigned long long calc_total_ram(unsigned long long usable_kib);

#endif /* RAMGLANCE_REPORTS_H */
