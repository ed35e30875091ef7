/* vkx_md5: declarations are added with the unit. */
#ifndef VKX_MD5_H
#define VKX_MD5_H

#include "vkx_core.h"

#endif
