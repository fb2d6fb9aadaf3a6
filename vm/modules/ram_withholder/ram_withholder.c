// SPDX-License-Identifier: GPL-2.0
/*
 * ram_withholder: a test-only module that takes pages out of the kernel's
 * usable RAM total, the way a memory balloon does, so that the total can
 * shrink while ramglance is loaded. Unloading gives the pages back.
 */
#include <linux/gfp.h>
#include <linux/init.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

static unsigned long pages;
module_param(pages, ulong, 0444);
MODULE_PARM_DESC(pages, "Pages to take out of the usable RAM total");

static LIST_HEAD(withheld);

static void give_back(void)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, &withheld, lru) {
		list_del(&page->lru);
		adjust_managed_page_count(page, 1);
		__free_page(page);
	}
}

static int __init withholder_init(void)
{
	unsigned long i;

	for (i = 0; i < pages; i++) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_NORETRY |
					       __GFP_NOWARN);

		if (!page) {
			give_back();
			return -ENOMEM;
		}
		list_add(&page->lru, &withheld);
		adjust_managed_page_count(page, -1);
	}
	return 0;
}

static void __exit withholder_exit(void)
{
	give_back();
}

module_init(withholder_init);
module_exit(withholder_exit);

MODULE_DESCRIPTION("Test only: withholds pages from the usable RAM total");
MODULE_LICENSE("GPL");
