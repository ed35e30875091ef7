/* vkx_avltree: declarations are added with the unit. */
#ifndef VKX_AVLTREE_H
#define VKX_AVLTREE_H

#include "vkx_core.h"

#endif
