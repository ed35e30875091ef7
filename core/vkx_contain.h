/* vkx_contain: declarations are added with the unit. */
#ifndef VKX_CONTAIN_H
#define VKX_CONTAIN_H

#include "vkx_core.h"

#endif
