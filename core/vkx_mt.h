/* vkx_mt: declarations are added with the unit. */
#ifndef VKX_MT_H
#define VKX_MT_H

#include "vkx_core.h"

#endif
