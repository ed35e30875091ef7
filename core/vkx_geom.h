/* vkx_geom: declarations are added with the unit. */
#ifndef VKX_GEOM_H
#define VKX_GEOM_H

#include "vkx_core.h"

#endif
