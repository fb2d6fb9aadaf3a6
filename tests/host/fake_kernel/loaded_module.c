// SPDX-License-Identifier: GPL-2.0
/*
 * The marketed-size code as the host tests load it. Its cache is static to
 * marketed.c, as it is private to the module, so the code is built here,
 * beside the one routine that empties the cache again: what unloading and
 * loading the module again does to it.
 */
#include "marketed.c"

void reload_marketed_cache(void)
{
	has_inited = 0;
	total_ram = 0;
}
