/* The core runtime's header: what other subsystems may call.  Each unit
 * keeps its declarations in its own header; this one gathers them. */
#ifndef VKC_H
#define VKC_H

#include "vkx_core.h"
#include "vkx_util.h"
#include "vkx_logg.h"
#include "vkx_contain.h"
#include "vkx_avltree.h"
#include "vkx_string.h"
#include "vkx_printf.h"
#include "vkx_ctype.h"
#include "vkx_md5.h"
#include "vkx_gzsolo.h"
#include "vkx_geom.h"
#include "vkx_scan.h"
#include "vkx_mt.h"
#include "vkx_optparse.h"
#include "vkx_unicode.h"
#include "vkx_chartabs.h"
#include "vkx_encoding.h"
#include "vkx_file.h"
#include "vkx_resource.h"

#endif
