/* vkx_ctype: declarations are added with the unit. */
#ifndef VKX_CTYPE_H
#define VKX_CTYPE_H

#include "vkx_core.h"

#endif
