/* vkx_chartabs: declarations are added with the unit. */
#ifndef VKX_CHARTABS_H
#define VKX_CHARTABS_H

#include "vkx_core.h"

#endif
