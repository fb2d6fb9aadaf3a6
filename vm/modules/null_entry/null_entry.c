// SPDX-License-Identifier: GPL-2.0
/*
 * null_entry: a test-only module for the benchmark. /proc/ramglance_null is
 * a single-record seq_file that prints one newline and reads no statistic:
 * the cost of any proc read, against which the reports are measured.
 */
#include <linux/init.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

static int null_entry_show(struct seq_file *m, void *v)
{
	seq_putc(m, '\n');
	return 0;
}

static int null_entry_open(struct inode *inode, struct file *file)
{
	return single_open(file, null_entry_show, NULL);
}

/* The same operations as a ramglance entry, so only the report differs. */
static const struct proc_ops null_entry_fops = {
	.proc_open	= null_entry_open,
	.proc_read	= seq_read,
	.proc_lseek	= seq_lseek,
	.proc_release	= single_release,
};

static struct proc_dir_entry *null_entry;

static int __init null_entry_init(void)
{
	null_entry = proc_create("ramglance_null", 0444, NULL,
				 &null_entry_fops);
	return null_entry ? 0 : -ENOMEM;
}

static void __exit null_entry_exit(void)
{
	proc_remove(null_entry);
}

module_init(null_entry_init);
module_exit(null_entry_exit);

MODULE_DESCRIPTION("Test only: the cheapest single-record proc file");
MODULE_LICENSE("GPL");
