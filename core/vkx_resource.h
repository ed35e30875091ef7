/* vkx_resource: declarations are added with the unit. */
#ifndef VKX_RESOURCE_H
#define VKX_RESOURCE_H

#include "vkx_core.h"

#endif
