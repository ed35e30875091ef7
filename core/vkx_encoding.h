/* vkx_encoding: declarations are added with the unit. */
#ifndef VKX_ENCODING_H
#define VKX_ENCODING_H

#include "vkx_core.h"

#endif
