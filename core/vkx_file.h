/* vkx_file: declarations are added with the unit. */
#ifndef VKX_FILE_H
#define VKX_FILE_H

#include "vkx_core.h"

#endif
