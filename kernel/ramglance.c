// SPDX-License-Identifier: GPL-2.0
/*
 * ramglance: four one-line memory reports at the proc root.
 *
 * Each entry is a single-record seq_file bound to its show routine in
 * reports/. The module has no exit routine: once loaded it stays, and so
 * do its entries.
 */
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

#include "../reports/reports.h"

/*
 * The open routine <report>_proc_open binds a single-record seq_file to
 * <report>_proc_show; the proc_ops table <table>_fops leaves reading,
 * seeking and releasing to seq_file.
 */
#define DEFINE_REPORT_ENTRY(table, report)				\
static int report##_proc_open(struct inode *inode, struct file *file)	\
{									\
	return single_open(file, report##_proc_show, NULL);		\
}									\
									\
static const struct proc_ops table##_fops = {				\
	.proc_open	= report##_proc_open,				\
	.proc_read	= seq_read,					\
	.proc_lseek	= seq_lseek,					\
	.proc_release	= single_release,				\
}

DEFINE_REPORT_ENTRY(ramglance_proc, ramglance);
DEFINE_REPORT_ENTRY(meminfo_sw, meminfo_sw);
DEFINE_REPORT_ENTRY(meminfo_size, meminfo_size);
DEFINE_REPORT_ENTRY(meminfo_spec, meminfo_specification);

struct report_entry {
	const char *name;
	const struct proc_ops *fops;
};

/* In creation order. */
static const struct report_entry report_entries[] __initconst = {
	{ "ramglance", &ramglance_proc_fops },
	{ "meminfo_sw", &meminfo_sw_fops },
	{ "meminfo_size", &meminfo_size_fops },
	{ "meminfo_spec", &meminfo_spec_fops },
};

/*
 * An entry that cannot be created (its name is taken, memory is short) is
 * left out; the others are still worth having, so loading succeeds.
 */
int __init init_module(void)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(report_entries); i++)
		proc_create(report_entries[i].name, 0444, NULL,
			    report_entries[i].fops);
	return 0;
}

MODULE_DESCRIPTION("One-line memory reports in /proc");
MODULE_LICENSE("GPL");
MODULE_IMPORT_NS(MINIDUMP);
