/* vkx_unicode: declarations are added with the unit. */
#ifndef VKX_UNICODE_H
#define VKX_UNICODE_H

#include "vkx_core.h"

#endif
