/* vkx_optparse: declarations are added with the unit. */
#ifndef VKX_OPTPARSE_H
#define VKX_OPTPARSE_H

#include "vkx_core.h"

#endif
