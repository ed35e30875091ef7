/* vkx_gzsolo: declarations are added with the unit. */
#ifndef VKX_GZSOLO_H
#define VKX_GZSOLO_H

#include "vkx_core.h"

#endif
