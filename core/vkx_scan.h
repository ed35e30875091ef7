/* vkx_scan: declarations are added with the unit. */
#ifndef VKX_SCAN_H
#define VKX_SCAN_H

#include "vkx_core.h"

#endif
