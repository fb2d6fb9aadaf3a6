// SPDX-License-Identifier: GPL-2.0
/*
 * proc_squatter: a test-only module that takes the name /proc/meminfo_sw,
 * so that ramglance can be loaded while one of its entry names is in use.
 */
#include <linux/init.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

static struct proc_dir_entry *squatter_entry;

static int squatter_show(struct seq_file *m, void *v)
{
	seq_puts(m, "squatter\n");
	return 0;
}

static int __init squatter_init(void)
{
	squatter_entry = proc_create_single("meminfo_sw", 0444, NULL,
					    squatter_show);
	return squatter_entry ? 0 : -EEXIST;
}

static void __exit squatter_exit(void)
{
	proc_remove(squatter_entry);
}

module_init(squatter_init);
module_exit(squatter_exit);

MODULE_DESCRIPTION("Test only: holds /proc/meminfo_sw");
MODULE_LICENSE("GPL");
