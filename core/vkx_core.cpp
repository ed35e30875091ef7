/* Core context: creation and deletion of vkc_core, the exception stack and
 * error state (numbered errors, try levels, message building, the registry
 * of message tables and the core's own table 1000-1999), memory and
 * temporary memory, and the API entry gate and exit.  Calls the logging
 * (vkx_logg), printf (vkx_printf), interrupt (vkx_intr), mutex (vkx_mt) and
 * the per-context components whose anchors the context owns. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <dlfcn.h>

#include <unicode/uclean.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include "vkc.h"
#include "vkx_icu.h"

#define VKC_UNIT "vkx_core"

// Number of message-table slots: vkc_register_errtab ignores any slot outside 0..9, and
// get_error_info scans the slots in ascending order.
#define VKC_NERRTABS 10
// Size of block 0 of the exception stack and the unit of the doubling scheme; level_at and
// vkc_jbuf both derive every block boundary from it, so a change moves all block ranges together.
#define VKC_STACK_FIRST 10   /* levels of the first stack block */
// Cap on stack blocks: since capacity doubles with each block, 24 blocks hold 10*2^23 = 83,886,080
// levels, and vkc_jbuf reports out of memory rather than add a 25th block.
#define VKC_STACK_MAXBLOCKS 24
// Least capacity of the temporary-block list on its first growth, passed to vkc_grow_cap as its
// least argument.
#define VKC_TMLIST_FIRST 20 /* entries of the first temporary list */
// make_errmsg cuts each inserted parameter at this many bytes; its per-parameter buffers are four
// times as large plus four, which also leaves room for the escaped form of an illegal string.
#define VKC_PARM_MAXLEN 256  /* bytes of a parameter inserted into a message */
#define VKC_PANIC_SIZE 2048
// Room for the fatal text built by vkc_error_jmp: the message, the API name, and 21 bytes for the
// bracketed number, the separators and the terminator.
#define VKC_FATAL_SIZE (VKC_ERRMSG_SIZE + VKC_APINAME_SIZE + 21)

// One registered temporary block; when destr is not NULL it is called with arg and the block, just
// before the block itself is freed.
typedef struct vkc_tmentry_s {
    void *block;
    vkc_destructor destr;
    void *arg;
} vkc_tmentry;

// Growable array of temporary blocks kept in registration order; count never exceeds capacity, and
// entries stays NULL until the first registration.
typedef struct vkc_tmlist_s {
    vkc_tmentry *entries;
    int capacity;
    int count;
} vkc_tmlist;

/* Private part of the context.  The exception stack is kept as blocks that
 * never move: block 0 holds the first 10 levels, block k (k >= 1) holds the
 * levels 10*2^(k-1) .. 10*2^k - 1, so each growth doubles the capacity while
 * the buffers of the levels already open stay where they are (the host keeps
 * a pointer to its level while the library pushes inner ones). */
struct vkc_core_priv {
    // Stack blocks, of which only the first nblocks are allocated; a block, once added, stays
    // until vkc_delete_core, so level pointers handed out earlier remain valid.
    vkc_jmpbuf *stackblocks[VKC_STACK_MAXBLOCKS];
    int nblocks;
    // Levels the allocated blocks can hold: 10 with block 0 alone, then 20, 40 and so on as
    // vkc_jbuf adds blocks.
    int capacity;
    // Index of the innermost open try level, -1 when none is open; the log lines print level + 1,
    // the count of open levels.
    int level;
    // Value of level recorded at API entry; vkc_error compares against it to tell an exception
    // caught inside the library from one that reaches the host, and API exit checks that the stack
    // came back to it.
    int entrylevel;
    // Set while an exception is in flight; another vkc_error while it is set becomes the recursive
    // error 1001, and vkc_enter_api refuses calls while it is set.
    int inerror;
    // Heap string owned by the context and placed in front of the next built message; vkc_error
    // consumes it, while warnings and vkc_set_errmsg leave it in place.
    char *prefix;
    char errmsg[VKC_ERRMSG_SIZE];
    // Four rotating buffers filled by vkc_errprintf, so up to four formatted parameters can be
    // passed to a single raise.
    char parmbuf[4][VKC_ERRPARM_SIZE];
    int parmidx;
    int errnum;
    // Set when an exception is raised and cleared when a new try level opens; the catch functions
    // return it and reset it.
    int thrown;
    char apiname[VKC_APINAME_SIZE];
    vkc_errorhandler handler;
    void *opaque;
    // Message tables by slot; get_error_info relies on each table's rows being sorted by strictly
    // ascending number.
    const vkc_error_block *errtabs[VKC_NERRTABS];
    vkc_alloc_fn allocproc;
    vkc_realloc_fn reallocproc;
    vkc_free_fn freeproc;
    vkc_tmlist tmlist;
    // Mutex storage of the context, left NULL when vkc_mt_mutex_size reports 0.
    void *mutexes;
    // Whether this context has made its ICU init call; vkc_delete_core makes the matching shutdown
    // call only when it is set.
    int icu;
};

/* ------------------------------------------------------------------------
 * The core message table (slot 0).
 * ------------------------------------------------------------------------ */

static const vkc_error_info core_errors[] = {
    {2, 1000, "Out of memory in function $1 (tried to allocate $2 bytes)"},
    {0, 1001, "Recursive error detected, giving up (original error number %d)"},
    {1, 1008, "Bad file name '$1'"},
    {4, 1009, "Couldn't open $1file '$2' for reading (system error code $3: $4)"},
    {2, 1010, "Couldn't open $1file '$2' for reading"},
    {3, 1011, "Couldn't open $1file '$2' for reading (system error code $3)"},
    {2, 1012, "Couldn't open $1file '$2' for writing"},
    {3, 1013, "Couldn't open $1file '$2' for writing (system error code $3)"},
    {4, 1015, "Couldn't open $1file '$2' for writing (system error code $3: $4)"},
    {3, 1016, "Couldn't open $1file '$2' for reading (no such $3 file)"},
    {2, 1017, "Couldn't open $1file '$2' for reading (device (e.g. URL) not supported)"},
    {2, 1018, "Couldn't open $1file '$2' for writing (no such directory)"},
    {2, 1019, "Couldn't open $1file '$2' for writing (device (e.g. URL) not supported)"},
    {2, 1020, "Couldn't open $1file '$2' for reading (permission denied)"},
    {2, 1022, "Couldn't open $1file '$2' for writing (permission denied)"},
    {2, 1024, "Couldn't open $1file '$2' for reading (too many open files)"},
    {2, 1026, "Couldn't open $1file '$2' for writing (too many open files)"},
    {2, 1028, "Couldn't open $1file '$2' for reading (is a directory)"},
    {2, 1030, "Couldn't open $1file '$2' for writing (is a directory)"},
    {2, 1032, "Couldn't open $1file '$2' for writing (file already exists)"},
    {2, 1033, "Couldn't open $1file '$2' for reading (file name too long)"},
    {2, 1034, "Couldn't open $1file '$2' for writing (file name too long)"},
    {2, 1036, "Couldn't open $1file '$2' for writing (no space left on device)"},
    {2, 1037, "Couldn't open $1file '$2' for reading (file name syntax incorrect)"},
    {2, 1038, "Couldn't open $1file '$2' for writing (file name syntax incorrect)"},
    {2, 1040, "Couldn't open $1file '$2' for writing (file cannot be created)"},
    {2, 1042, "Couldn't open $1file '$2' for writing (path not found)"},
    {2, 1044, "Couldn't open $1file '$2' for reading (used by another process)"},
    {2, 1046, "Couldn't open $1file '$2' for writing (used by another process)"},
    {1, 1047, "Parameter 'filenamehandling' has bad keyword or encoding '$1'"},
    {1, 1050, "Compression error ($1)"},
    {2, 1051, "File name '$1' contains illegal characters according to filenamehandling=$2"},
    {0, 1052, "Don't fetch buffer contents when writing to file"},
    {2, 1054, "'$1' does not appear to be a $2 file"},
    {2, 1055, "Error writing data to file '$1' (system error code $2)"},
    {1, 1056, "Error reading data from file '$1'"},
    {3, 1057, "Error writing data to file '$1' (system error code $2: $3)"},
    {3, 1058, "$1file '$2': Syntax error in line $3"},
    {2, 1059, "Couldn't decompress file '$1' (flate error code $2)"},
    {1, 1060, "Couldn't create virtual file '$1' (name already exists)"},
    {2, 1062, "$1file '$2' is empty"},
    {0, 1063, "The maximum number of attempts to create a unique temporary file was exceeded"},
    {2, 1064, "Couldn't open $1file '$2' for reading (quota exceeded)"},
    {2, 1066, "Couldn't open $1file '$2' for writing (quota exceeded)"},
    {4, 1067, "System call '$1' failed for path '$2' (system error code $3: $4)"},
    {1, 1068, "Fully specified file name too long (> 1024 bytes): '$1'"},
    {1, 1069, "Specified file name too long (> 1024 bytes): '$1'"},
    {0, 1071, "Function mkdir() not available on this platform"},
    {2, 1072, "Error seeking file '$1' (system error code $2)"},
    {0, 1073, "Function stat() not available on this platform"},
    {3, 1074, "Error seeking in file '$1' (system error code $2: $3)"},
    {2, 1080, "Too few requested file handles $1 (< $2)"},
    {2, 1081, "Too many requested file handles $1 (> $2)"},
    {0, 1082, "File size exceeds 2GB"},
    {3, 1083, "Processing of document '$1' interrupted on page $2 by application callback (reason code $3)"},
    {1, 1084, "$1 documents are limited to 2GB"},
    {2, 1085, "Processing of document '$1' interrupted by application callback (reason code $2)"},
    {0, 1086, "PDF/A, PDF/X-4 and PDF/X-5 documents are limited to 8.388.607 indirect objects"},
    {4, 1087, "Processing of document '$1' interrupted on page $2 due to timeout of $3 seconds (reason code $4)"},
    {0, 1088, "Traditional xref offsets are limited to 10 digits (ca. 9.3 GB)"},
    {4, 1089, "Processing of document '$1' interrupted due to timeout of $2 seconds (reason code $3)"},
    {0, 1090, "File size exceeds 10^10 bytes"},
    {3, 1092, "File '$1': Memory mapping failed (system call '$2', system error code $3)"},
    {2, 1094, "Couldn't stat file '$1' (system error code $2)"},
    {3, 1096, "Couldn't stat file '$1' (system error code $2: $3)"},
    {1, 1100, "Parameter '$1' is empty"},
    {2, 1101, "Floating point parameter '$1' has bad value $2 (too close to 0)"},
    {2, 1104, "Boolean parameter '$1' has bad value '$2'"},
    {2, 1106, "Integer parameter '$1' has bad value $2"},
    {3, 1107, "Floating point parameter '$1' has bad value $2 (minimum $3)"},
    {2, 1108, "Floating-point parameter '$1' has bad value $2"},
    {3, 1109, "Floating point parameter '$1' has bad value $2 (maximum $3)"},
    {2, 1110, "String parameter '$1' has bad value '$2'"},
    {1, 1111, "Floating point parameter '$1' has bad value (not a number)"},
    {2, 1113, "Number parameter '$1' has bad value '$2' (maybe not initialized)"},
    {2, 1114, "Transformation matrix [$1] cannot be applied (components too small)"},
    {2, 1117, "String length has bad value $1 (minimum 0, maximum $2)"},
    {2, 1118, "Handle parameter or option of type '$1' has bad value $2"},
    {0, 1121, "Option 'lang' is not supported in this language binding; use the function of the host's own programming interface"},
    {1, 1122, "Unsupported language code '$1'"},
    {2, 1124, "Too many '$1' parameters (maximum $2)"},
    {2, 1126, "The '$1' option was already specified in $2(), may be specified only once"},
    {1, 1128, "PDF date '$1' is too short (< 6 bytes)"},
    {1, 1129, "PDF date '$1' is too long (> 23 bytes)"},
    {3, 1130, "PDF date '$1' is illegal (at byte $2: '$3...')"},
    {1, 1131, "Pointer parameter '$1' must not be NULL"},
    {1, 1202, "Unknown key '$1'"},
    {2, 1206, "Bad parameter '$1' for key '$2'"},
    {2, 1208, "Bad value $1 for key '$2'"},
    {1, 1217, "Bad resource category '$1'"},
    {2, 1218, "Bad resource specification '$1' for category '$2'"},
    {3, 1219, "Bad resource specification '$1 = $2' for category '$3'"},
    {1, 1220, "Unknown or unsupported key '$1'"},
    {1, 1260, "No data supplied ($1)"},
    {0, 1300, "User and master passwords must be different"},
    {0, 1302, "Empty master password not allowed"},
    {0, 1309, "Password: "},
    {2, 1310, "Invalid password (contains character with code $1 outside $2 encoding)"},
    {0, 1312, "Encrypted permission settings are invalid"},
    {0, 1314, "Invalid password (contains characters prohibited by SASLprep profile)"},
    {0, 1316, "Invalid password (contains unassigned characters prohibited by SASLprep profile)"},
    {0, 1318, "Invalid password (contains mix of bidi characters prohibited by SASLprep profile)"},
    {1, 1320, "Invalid password (SASLprep check returns '$1')"},
    {1, 1324, "Invalid AES-encrypted data ($1)"},
    {0, 1327, "No password provided for encrypted PDF input"},
    {0, 1328, "The random number generator has been disabled! DO NOT USE THIS IN PRODUCTION!"},
    {1, 1400, "Unknown option '$1'"},
    {2, 1402, "Option '$1' has too few values (< $2)"},
    {2, 1404, "Option '$1' has too many values (> $2)"},
    {1, 1406, "Option '$1' doesn't have any value"},
    {2, 1408, "Option '$1' has bad boolean value '$2'"},
    {2, 1410, "Option '$1' has bad integer value '$2'"},
    {2, 1412, "Option '$1' has bad number value '$2'"},
    {2, 1413, "Option '$1' has bad hexadecimal number value '$2'"},
    {2, 1414, "Option '$1' has bad keyword '$2'"},
    {2, 1415, "Option '$1' has bad Unicode value ($2)"},
    {3, 1416, "Value $2 for option '$1' is too small (minimum $3)"},
    {2, 1417, "Value $2% for option '$1' is too small (minimum 0%)"},
    {3, 1418, "Value $2 for option '$1' is too large (maximum $3)"},
    {2, 1419, "Value $2% for option '$1' is too large (maximum 100%)"},
    {2, 1420, "Option '$1' has bad value $2"},
    {3, 1422, "String value '$2' for option '$1' is too short (minimum $3)"},
    {3, 1424, "String value '$2' for option '$1' is too long (maximum $3)"},
    {2, 1426, "Option '$1' has bad string value '$2' (contains whitespaces)"},
    {1, 1428, "Required option '$1' is missing"},
    {1, 1429, "One of the options '$1' must be different from 0"},
    {1, 1430, "Option '$1' ignored (doesn't have any effect)"},
    {2, 1432, "Option '$1' is not supported in $2"},
    {3, 1434, "Option '$1' has bad $3 handle $2"},
    {2, 1436, "Option '$1' will be ignored (specified option '$2' is dominant)"},
    {1, 1438, "Option '$1' not supported in this configuration"},
    {3, 1439, "Keyword '$1' of option '$2' not supported in PDF $3"},
    {1, 1442, "Option '$1' has odd number of values"},
    {1, 1444, "Option '$1' has even number of values"},
    {1, 1446, "Option '$1' contains a bad combination of keywords"},
    {2, 1450, "Option '$1' must not be combined with option '$2'"},
    {2, 1451, "Option '$1' only allowed with option '$2'"},
    {2, 1452, "Option '$1' has bad box '$2' (!= 2 points)"},
    {2, 1453, "Option '$1' has bad box '$2' (degenerated)"},
    {2, 1454, "Option '$1' has bad expression '$2'"},
    {2, 1456, "Option '$1' contains too many percentage values (> $2)"},
    {2, 1457, "Option '$1' contains too many relative values (> $2)"},
    {3, 1458, "Option '$1' has bad closed path '$2' (too few points < $3)"},
    {2, 1460, "Option '$1' has bad circle '$2' (!= 2 points)"},
    {2, 1462, "Option '$1' has bad Bezier anchor point list '$2' (not multiple of 3 points)"},
    {1, 1464, "Option '$1': Illegal name syntax"},
    {2, 1466, "Option '$1': Illegal value length '$2'"},
    {2, 1468, "Option '$1': Too long value length '$2'"},
    {2, 1470, "Option '$1': Closing brace '}' is missing at the end of value '$2'"},
    {2, 1472, "Option '$1': Opening brace '{' is missing within the value '$2'"},
    {1, 1474, "Option '$1': Universal Container Format name must not contain any of the following characters in quotes: ':*\"<>|'"},
    {2, 1476, "Option '$1': Number of characters in Universal Container Format name must be between 1 and 255 (actual number is $2)"},
    {2, 1478, "Option '$1': Last character of Universal Container Format name must not be a full stop"},
    {1, 1490, "Option 'transform', function '$1': "},
    {2, 1492, "$1. argument '$2': number is illegal"},
    {1, 1493, "illegal number of arguments ($1)"},
    {1, 1494, "illegal matrix [$1]"},
    {2, 1495, "Syntax error in logging option list specified in environment variable '$1': $2"},
    {0, 1500, "Invalid UTF-16 string (odd byte count)"},
    {2, 1501, "Invalid UTF-16 surrogate pair <U+$1,U+$2>"},
    {0, 1502, "Out of memory in UTF string conversion"},
    {0, 1503, "Invalid UTF-32 string (byte count not a multiple of four)"},
    {1, 1504, "Invalid UTF-$1 string"},
    {1, 1505, "Invalid UTF-32 character U+$1"},
    {1, 1506, "Invalid text string according to the current codepage '$1'"},
    {2, 1507, "Invalid UTF-8 sequence $1 at byte index $2"},
    {1, 1508, "Multi byte text format (codepage $1) not supported on this platform"},
    {1, 1509, "Illegal UTF-16 character U+$1"},
    {2, 1510, "Buffer overflow while converting code to destination code list in file '$1' (line '$2')"},
    {1, 1511, "Glyph name '$1' has too many ligature parts (> 8)"},
    {1, 1512, "Invalid Unicode value '$1'"},
    {3, 1513, "Invalid code sequence '$1' at text position $2 for codeset '$3'"},
    {1, 1520, "Illegal character reference '$1' (too long)"},
    {1, 1521, "Illegal keyword or HTML character entity '$1' (illegal character code)"},
    {1, 1522, "Illegal HTML character entity '$1' (illegal character name)"},
    {1, 1523, "Illegal character reference '$1' (delimiter ';' missing)"},
    {1, 1524, "Illegal character reference '$1' (unknown glyph name)"},
    {1, 1525, "Illegal character reference '$1' (more than one Unicode value)"},
    {1, 1526, "Illegal character reference '$1' (illegal character code)"},
    {2, 1551, "Syntax error in encoding file '$1' (line '$2')"},
    {1, 1552, "Couldn't find encoding '$1'"},
    {1, 1553, "Code page number '$1' is unknown"},
    {2, 1554, "Unicode U+$1 not defined in encoding '$2'"},
    {2, 1556, "Code $1 has no Unicode value in encoding '$2'"},
    {2, 1558, "Dravik PUA range (U+$1-U+$2) is completely exhausted"},
    {2, 1560, "Codeset '$1' in environment variable '$2' not supported"},
    {3, 1562, "Unicode value U+$1 for glyph name '$2' differs from registered value U+$3"},
    {1, 1564, "Invalid glyph ID $1"},
    {1, 1566, "Bad input encoding or textformat '$1'"},
    {2, 1570, "Glyph list file '$1': Syntax error in line '$2': "},
    {3, 1571, "Glyph list file '$1': Glyph name '$3' already defined (line '$2')"},
    {2, 1572, "Syntax error in code list file '$1' (line '$2')"},
    {1, 1574, "Illegal escape sequence '$1'"},
    {1, 1575, "Encoding '$1' not supported in this configuration"},
    {1, 1576, "Illegal UTF-16 escape sequence (character U+$1 > U+00FF)"},
    {3, 1700, "Error parsing XML stream: $1 in line $2, column $3"},
    {0, 1701, "XMP metadata: "},
    {1, 1704, "PDF/A extension schema '$1' doesn't have description embedded"},
    {2, 1706, "Forbidden property '$1' in predefined schema '$2' for PDF/A"},
    {3, 1708, "Property '$1' in predefined XMP schema '$2' for PDF/A has wrong value type (must be '$3')"},
    {3, 1710, "Property '$1' in predefined XMP schema '$2' has wrong value type (must be '$3')"},
    {1, 1712, "Required property '$1' missing in PDF/A Schema Value Type"},
    {1, 1714, "Required property '$1' missing in PDF/A Property Value Type"},
    {1, 1716, "Required property '$1' missing in PDF/A Type Value Type"},
    {1, 1718, "Required property '$1' missing in PDF/A Field Value Type"},
    {1, 1720, "Description of custom value type '$1' missing in PDF/A ValueType Value Type"},
    {1, 1722, "Description of custom value type '$1' missing in PDF/A Field Value Type"},
    {1, 1724, "Wrong namespace URI for '$1' value type"},
    {1, 1726, "Wrong namespace prefix for extension schema container schema: '$1'"},
    {3, 1728, "Description of extended property '$1:$2' missing in embedded extension schema '$3' description"},
    {3, 1730, "Description of extended property '$1:$2' missing in embedded extension of predefined schema '$3' description"},
    {4, 1732, "Wrong value type '$1:$2' for predefined property '$3' in schema '$4'"},
    {2, 1734, "Structured custom value type for property '$1:$2' not used correctly"},
    {3, 1736, "Wrong rdf:parseType='Resource' attribute for property node '$1:$2' in schema '$3'"},
    {2, 1738, "Custom property for predefined schema '$1' doesn't have description embedded"},
    {0, 1740, "Another XMP extension schema for PDF/A cannot be added to existing one"},
    {1, 1742, "Invalid element '$1' outside of rdf:RDF hierarchy"},
    {0, 1744, "Description node cannot be a direct child of another description node"},
    {1, 1746, "XMP Schema '$1' description node cannot be a direct child of another description node"},
    {0, 1748, "XMP metadata was not contained in <rdf:RDF> element (fixed)"},
    {1, 1752, "Invalid text in non-text XMP node '$1'"},
    {3, 1755, "Property '$1 in schema '$2' requires extension schema description in $3"},
    {2, 1756, "Schema '$1' requires extension schema description in $2"},
    {3, 1757, "XMP parsing error: unsupported namespace definition for element '$1' (line $2, column $3)"},
    {2, 1758, "Namespace URI '$1' with prefix '$2' must end in '/' or '#' in PDF/A-2 and PDF/A-3"},
    {0, 1760, "XMP metadata is too large"},
    {1, 1761, "XMP parsing error: element '$1' not allowed as child of <rdf:RDF> (only <rdf:Description> allowed)"},
    {1, 1762, "PDF/A extension schema description missing for property '$1'"},
    {2, 1764, "Invalid character '$1' in custom document info key '$2'"},
    {2, 1800, "ICC profile $1'$2' has been modified (invalid checksum)"},
    {0, 1901, "Internal error in random number generator"},
    {0, 1902, "Exception stack underflow"},
    {1, 1903, "Internal error creating random number seed ('$1')"},
    {1, 1904, "Object $1 allocated but not used"},
    {2, 1905, "Number precision $1 too large (> $2)"},
    {1, 1906, "Floating point number $1 too large for PDF"},
    {0, 1907, "Cannot write bad floating point number to PDF (not a number)"},
    {1, 1908, "Unknown printf format '$1'"},
    {0, 1909, "Buffer overflow in formatting function"},
    {1, 1910, "Tried to allocate 0 bytes in function $1"},
    {1, 1911, "Exception stack overflow (maximum depth $1 reached)"},
    {1, 1914, "Matrix [$1] not invertible"},
    {2, 1915, "Object size is too small (width=$1, height=$2)"},
    {1, 1916, "Illegal call to realloc_tmp() in function $1"},
    {0, 1917, "Elliptical arc cannot be constructed (radii too small)"},
    {0, 1918, "Illegal call to free_tmp()"},
    {0, 1919, "Elliptical arc cannot be constructed (end point coincidence with current point)"},
    {2, 1920, "Unexpected switch value $1 in function $2"},
    {2, 1922, "Illegal array index $1 in function $2"},
    {1, 1924, "Invalid argument(s) in function $1"},
    {2, 1926, "Internal error: assertion failed in file '$1', line $2"},
    {1, 1928, "Stack underflow in function $1"},
    {0, 1930, "Too many save/restore operations"},
    {1, 1934, "Text string too long (> $1)"},
    {1, 1936, "Error while scanning: Bad digit $1"},
    {1, 1937, "Error while scanning: Bad hexadecimal digit $1"},
    {1, 1938, "Error while scanning: Bad base number $1"},
    {1, 1940, "System IO error (file pointer = NULL, errno = 0)"},
    {1, 1950, "Long name is missing at index $1"},
    {0, 1952, "Can't write to file opened for reading"},
    {2, 1954, "Error while opening SASLprep profile '$1' (ICU error code $2)"},
    {4, 1962, "Process $1: Thread $2: Mutex '$3': vkc_mt_init_once(): Error while acquiring mutex: pthread error number $4"},
    {4, 1963, "Process $1: Thread $2: Mutex '$3': vkc_mt_init_once(): Error while releasing mutex: error number $4"},
    {1, 1964, "Error while parsing ICC profile ($1)"},
    {0, 1965, "ICC profile description tag not found or empty"},
    {0, 1966, "ICC profile description tag has wrong type"},
    {1, 1967, "$1"},
    {1, 1968, "Initialization of shaping engine failed (status: $1)"},
    {2, 1969, "Exception stack unbalanced at API exit (entry level $1, exit level $2)"},
};

// The count is derived from the array, so adding a row keeps it correct; rows must stay in
// ascending number order for the range test and the bsearch in get_error_info.
const vkc_error_block vkc_core_errtab = {
    (int)(sizeof core_errors / sizeof core_errors[0]), core_errors};

/* ------------------------------------------------------------------------
 * Default callbacks.
 * ------------------------------------------------------------------------ */

static void default_errorhandler(void *opaque, const char *message)
{
    (void)opaque;
    // Reports on stderr and then ends the process with status 99, so the default handler never
    // returns.
    fprintf(stderr, "fatal exception: %s\n", message);
    exit(99);
}

static void *default_malloc(void *opaque, size_t size, const char *caller)
{
    (void)opaque;
    (void)caller;
    // The caller label is accepted only to match the callback type; it goes nowhere.
    return malloc(size);
}

static void *default_realloc(void *opaque, void *block, size_t size, const char *caller)
{
    (void)opaque;
    (void)caller;
    return realloc(block, size);
}

static void default_free(void *opaque, void *block)
{
    (void)opaque;
    free(block);
}

/* ------------------------------------------------------------------------
 * Context.
 * ------------------------------------------------------------------------ */

vkc_core *vkc_new_core(vkc_errorhandler handler, vkc_alloc_fn allocproc, vkc_realloc_fn reallocproc,
                       vkc_free_fn freeproc, void *opaque, const char *productname,
                       const char *majorversion, const char *fullversion)
{
    // Without a host allocator, all three default callbacks are used, even when reallocproc or
    // freeproc was given.
    if (allocproc == NULL) {
        allocproc = default_malloc;
        reallocproc = default_realloc;
        freeproc = default_free;
    } else if (reallocproc == NULL || freeproc == NULL) {
        /* A host allocator must come with all three callbacks; a missing
         * one would only fail later, deep inside some operation. */
        return NULL;
    }
    if (handler == NULL) handler = default_errorhandler;

    // The private part is allocated directly through allocproc because there is no context yet to
    // raise errors through; each failure from here on returns NULL after freeing what came before,
    // in reverse order.
    vkc_core_priv *pr = (vkc_core_priv *)allocproc(opaque, sizeof(vkc_core_priv), "zorv_vkc_new_core");
    if (pr == NULL) return NULL;

    for (int i = 0; i < VKC_STACK_MAXBLOCKS; i++) pr->stackblocks[i] = NULL;
    pr->nblocks = 0;
    pr->capacity = VKC_STACK_FIRST;
    // -1 means no try level is open, which matches an empty stack for pop_level and vkc_enter_api.
    pr->level = -1;
    pr->entrylevel = -1;
    pr->inerror = 0;
    pr->prefix = NULL;
    pr->errmsg[0] = 0;
    for (int i = 0; i < 4; i++) pr->parmbuf[i][0] = 0;
    pr->parmidx = 0;
    pr->errnum = 0;
    pr->thrown = 0;
    pr->apiname[0] = 0;
    pr->handler = handler;
    pr->opaque = opaque;
    for (int i = 0; i < VKC_NERRTABS; i++) pr->errtabs[i] = NULL;
    pr->allocproc = allocproc;
    pr->reallocproc = reallocproc;
    pr->freeproc = freeproc;
    pr->tmlist.entries = NULL;
    pr->tmlist.capacity = 0;
    pr->tmlist.count = 0;
    pr->mutexes = NULL;
    pr->icu = 0;

    // Mutex storage is allocated only when the mutex layer reports a nonzero size; on failure the
    // private part is released.
    size_t mtsize = vkc_mt_mutex_size();
    if (mtsize != 0) {
        pr->mutexes = allocproc(opaque, mtsize, "zorv_vkc_new_core");
        if (pr->mutexes == NULL) {
            freeproc(opaque, pr);
            return NULL;
        }
        vkc_mt_mutex_init(pr->mutexes);
    }

    // Block 0 holds the first 10 levels; any later blocks are added by vkc_jbuf.
    pr->stackblocks[0] =
        (vkc_jmpbuf *)allocproc(opaque, VKC_STACK_FIRST * sizeof(vkc_jmpbuf), "zorv_vkc_new_core");
    if (pr->stackblocks[0] == NULL) {
        if (pr->mutexes != NULL) freeproc(opaque, pr->mutexes);
        freeproc(opaque, pr);
        return NULL;
    }
    pr->nblocks = 1;

    // The public context is allocated last, so a failure here releases the stack block, the
    // mutexes and the private part.
    vkc_core *core = (vkc_core *)allocproc(opaque, sizeof(vkc_core), "zorv_vkc_new_core");
    if (core == NULL) {
        freeproc(opaque, pr->stackblocks[0]);
        if (pr->mutexes != NULL) freeproc(opaque, pr->mutexes);
        freeproc(opaque, pr);
        return NULL;
    }
    core->priv = pr;
    core->reslist = NULL;
    core->wfx = NULL;
    core->logg = NULL;
    core->loggenv_read = 0;
    core->encstack = NULL;
    core->pglyphtab = NULL;
    core->disablepool = 0;
    core->bspool = NULL;
    core->uspool = NULL;
    // The three name strings are stored as pointers, not copied, so they must outlive the context.
    core->productname = productname;
    core->majorversion = majorversion;
    core->fullversion = fullversion;
    core->binding = NULL;
    core->unicaplang = 0;
    core->utf8api = 0;
    core->objorient = 0;
    core->hastobepos = 0;
    core->smokerun = 0;
    core->kqzrun = 0;
    core->roundfloat = 0;
    core->charref = 0;
    core->escapesequence = 0;
    core->wrappercall = 0;
    core->filenamehandling = VKC_FNH_HONORLANG;
    core->apitextformat = 0;
    core->lastresultformat = 0;
    core->compatibility = 200;
    core->precision = 6;
    core->sigdigits = 6;
    core->shutdownstrategy = 0;
    core->handlecheck = NULL;
    core->handlecheck_opaque = opaque;
    core->ring = NULL;
    // 2048 MiB, that is 2 GiB, computed in 64 bits so the product cannot overflow int.
    core->mmiolimit = (int64_t)2048 * 1048576;
    // Filename handling and the interrupt state are set up only after the fields they read have
    // been filled.
    vkc_init_filenamehandling(core);
    vkc_intr_init(&core->intr);
    vkc_intr_tl_init(core, &core->intr_tl);
    core->intr_period = 100000;
    return core;
}

void vkc_new_core_init(vkc_core *core)
{
    /* Read without vkc_getenv on purpose: logging is not configured yet, so
     * its log line could not appear, and its copy into temporary memory
     * could raise before the message table is registered. */
    const char *kqz = getenv("DRAVIKKQZRUN");
    // Any non-empty value turns on kqzrun; it has to be set before the table is registered,
    // because vkc_register_errtab checks a table only in that mode.
    if (kqz != NULL && *kqz != 0) core->kqzrun = 1;

    // The core table goes in slot 0; until it is registered, get_error_info finds no 1000-1999
    // number and ends the process.
    vkc_register_errtab(core, 0, &vkc_core_errtab);

    /* String-header pools (64 and 80 bytes), then the ring of 10 strings. */
    vkc_init_strings(core);
    core->ring = vkc_bsrb_new(core, 10);
}

/* ICU's entry points, filled once under the mutex "ICU" by the first start
 * and kept for the life of the process (the library is never unloaded). */
static vkc_icu_fns icu_fns;
// Becomes non-NULL only after every symbol has been resolved, so it doubles as the flag for a
// complete table.
static void *icu_handle;

// The two-step stringizing expands the argument first, so ICU's renaming macros turn a plain name
// into its versioned symbol before it becomes a string.
#define ICU_NAME2(f) #f
#define ICU_NAME(f) ICU_NAME2(f) /* the versioned symbol, e.g. u_init_72 */

/* Loads libicuuc and resolves the table; a failure raises 1968 with the
 * loader's message. */
static void icu_load(vkc_core *core)
{
    // Already loaded: later starts reuse the table that was filled the first time.
    if (icu_handle != NULL) return;
    // The soname is built by string-literal concatenation from the version in the ICU headers;
    // RTLD_NOW resolves the whole library at load time, and RTLD_LOCAL keeps its symbols out of
    // the global namespace.
    void *h = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        const char *why = dlerror();
        // vkc_error does not return, so the symbol loop never runs with a NULL handle.
        vkc_error(core, 1968, why != NULL ? why : "libicuuc", NULL, NULL, NULL);
    }
    // Pairs each versioned symbol name with the member of icu_fns that receives its address.
    struct {
        const char *name;
        void **slot;
    } syms[] = {
        {ICU_NAME(u_init), (void **)&icu_fns.init},
        {ICU_NAME(u_errorName), (void **)&icu_fns.errorName},
        {ICU_NAME(usprep_openByType), (void **)&icu_fns.usprep_openByType},
        {ICU_NAME(usprep_prepare), (void **)&icu_fns.usprep_prepare},
        {ICU_NAME(usprep_close), (void **)&icu_fns.usprep_close},
        {ICU_NAME(unorm2_getNFKCInstance), (void **)&icu_fns.unorm2_getNFKCInstance},
        {ICU_NAME(unorm2_normalize), (void **)&icu_fns.unorm2_normalize},
        {ICU_NAME(u_strToUTF8), (void **)&icu_fns.strToUTF8},
    };
    for (size_t i = 0; i < sizeof syms / sizeof syms[0]; i++) {
        *syms[i].slot = dlsym(h, syms[i].name);
        // On a missing symbol the library is closed and the table zeroed, so no half-filled table
        // remains; icu_handle stays NULL, so a later call tries the load again.
        if (*syms[i].slot == NULL) {
            dlclose(h);
            memset(&icu_fns, 0, sizeof icu_fns);
            vkc_error(core, 1968, syms[i].name, NULL, NULL, NULL);
        }
    }
    icu_handle = h;
}

/* Starts ICU for the process; a failure raises 1968 with the status. */
static int icu_start(vkc_core *core)
{
    icu_load(core);
    UErrorCode status = U_ZERO_ERROR;
    // Calls ICU's init through the resolved table, never through a link-time symbol.
    icu_fns.init(&status);
    // Any status other than U_ZERO_ERROR raises 1968, with the numeric status as text.
    if (status != U_ZERO_ERROR) {
        char num[24];
        snprintf(num, sizeof num, "%d", (int)status);
        vkc_error(core, 1968, num, NULL, NULL, NULL);
    }
    return 1;
}

// Adapter with the callback signature vkc_mt_init_once expects; the va_list is not used.
static int vkc_init_icu_cb(vkc_core *core, va_list ap)
{
    (void)ap;
    return icu_start(core);
}

/* When the last context lets go of ICU nothing process-wide is undone:
 * u_cleanup would tear ICU down under a host (or another library) of the
 * same process that uses it too.  What the library opens itself (the
 * stringprep profiles) it closes after each use. */
static int vkc_shutdown_icu_cb(vkc_core *core)
{
    (void)core;
    return 1;
}

/* Deletes the components anchored in the context and clears their anchors. */
static void delete_anchored(vkc_core *core)
{
    // Each anchor is cleared right after its delete, so vkc_delete_core can later tell whether a
    // destructor re-created the component.
    vkc_delete_reslist(core);
    core->reslist = NULL;
    vkc_delete_filesystem(core);
    core->wfx = NULL;
    vkc_delete_encodingstack(core);
    core->encstack = NULL;
    vkc_delete_pglyphtab(core);
    core->pglyphtab = NULL;
}

/* Deletes the string ring and the two string-header pools. */
static void delete_strings(vkc_core *core)
{
    // The ring is deleted before the cleanup of the two pools, and the anchors are cleared for the
    // same re-creation check.
    vkc_bsrb_delete(core->ring);
    core->ring = NULL;
    vkc_cleanup_strings(core);
    core->bspool = NULL;
    core->uspool = NULL;
}

void vkc_delete_core(vkc_core *core)
{
    // A NULL context is accepted and ignored.
    if (core == NULL) return;
    vkc_core_priv *pr = core->priv;
    // freeproc and opaque are copied out because the private part is freed before the context
    // itself, and the last frees still need them.
    vkc_free_fn freeproc = pr->freeproc;
    void *opaque = pr->opaque;

    // A timestamp line is written only when a logging object exists; localtime_r fills a local
    // struct rather than a shared one.
    if (core->logg != NULL) {
        time_t now = time(NULL);
        struct tm tmb;
        localtime_r(&now, &tmb);
        vkc_logg(core, "[%04d-%02d-%02d %02d:%02d:%02d]\n", tmb.tm_year + 1900, tmb.tm_mon + 1,
                 tmb.tm_mday, tmb.tm_hour, tmb.tm_min, tmb.tm_sec);
    }

    // The anchored components go first, then the ICU release, then the strings; the temporary
    // blocks follow, so their destructors run after all of these are gone.
    delete_anchored(core);
    if (pr->icu) {
        vkc_mt_shutdown_once(core, VKC_MT_ICU, vkc_shutdown_icu_cb);
        pr->icu = 0;
    }
    delete_strings(core);

    // vkc_free still works here because the private part, with its freeproc, is alive.
    vkc_free(core, core->binding);
    core->binding = NULL;
    vkc_free(core, pr->prefix);
    pr->prefix = NULL;

    /* Temporary blocks: their destructors run after everything above is
     * gone (see the contract in vkx_core.h). */
    for (int i = 0; i < pr->tmlist.count; i++) {
        // The destructors run oldest first, each just before its own block is freed.
        vkc_tmentry *e = &pr->tmlist.entries[i];
        if (e->destr != NULL) e->destr(e->arg, e->block);
        vkc_free(core, e->block);
    }
    pr->tmlist.count = 0;
    vkc_free(core, pr->tmlist.entries);
    pr->tmlist.entries = NULL;
    pr->tmlist.capacity = 0;

    /* A destructor that broke the contract and re-created a component
     * must not leak it. */
    if (core->reslist != NULL || core->wfx != NULL || core->encstack != NULL || core->pglyphtab != NULL)
        delete_anchored(core);
    if (core->ring != NULL || core->bspool != NULL || core->uspool != NULL) delete_strings(core);

    // All stack blocks are freed; no try level can be opened after this point.
    for (int i = 0; i < pr->nblocks; i++) vkc_free(core, pr->stackblocks[i]);
    pr->nblocks = 0;

    // Logging is deleted late, so the memory log lines of the vkc_free calls above can still be
    // written.
    vkc_delete_logg(core);

    // The last three frees use the copied callback, since vkc_free would read the private part
    // that is being freed.
    if (pr->mutexes != NULL) freeproc(opaque, pr->mutexes);
    freeproc(opaque, pr);
    freeproc(opaque, core);
}

void vkc_init_icu(vkc_core *core)
{
    if (core->priv->icu == 0) {
        /* The flag is set also when the row is in error state and init was
         * skipped, so that deletion makes the matching call. */
        vkc_mt_init_once(core, VKC_MT_ICU, vkc_init_icu_cb);
        // The flag is set after the call, so vkc_init_icu makes at most one init call per context.
        core->priv->icu = 1;
    }
}

const vkc_icu_fns *vkc_icu(vkc_core *core)
{
    // Makes sure this context holds its ICU reference before the shared table is checked.
    vkc_init_icu(core);
    /* A mutex in error state skips the start: without the library there
     * is nothing to call. */
    if (icu_handle == NULL) vkc_error(core, 1968, "libicuuc", NULL, NULL, NULL);
    // Returns the process-wide table that all contexts share.
    return &icu_fns;
}

void *vkc_get_mutexes(vkc_core *core) { return core->priv->mutexes; }

int vkc_is_restricted_unicode_binding(vkc_core *core)
{
    // Restricted only when a binding is set, unicaplang is on, and the binding name does not begin
    // with "C++" or "RPG".
    if (core->binding == NULL || !core->unicaplang) return 0;
    if (strncmp(core->binding, "C++", 3) == 0 || strncmp(core->binding, "RPG", 3) == 0) return 0;
    return 1;
}

void vkc_unicaplang_get(vkc_core *core, int *out) { *out = core->unicaplang; }
void vkc_unicaplang_set(vkc_core *core, const int *in) { core->unicaplang = *in; }
int vkc_hastobepos(vkc_core *core) { return core->hastobepos; }
// With hastobepos set, handles are shown one higher: handle 0 becomes 1.
int vkc_get_handle_option(vkc_core *core, int handle) { return core->hastobepos ? handle + 1 : handle; }
int vkc_smokerun(vkc_core *core) { return core->smokerun; }
void *vkc_get_opaque(vkc_core *core) { return core->priv->opaque; }

void vkc_set_mmiolimit(vkc_core *core, int mib)
{
    // Computed in 64 bits, so for example 4096 MiB gives 4294967296 without int overflow.
    core->mmiolimit = (int64_t)mib * 1048576;
}

/* ------------------------------------------------------------------------
 * Exception stack.
 * ------------------------------------------------------------------------ */

static vkc_jmpbuf *level_at(vkc_core_priv *pr, int index)
{
    // Maps a level to its block. Example: index 25 starts at 10; 25 >= 20, so start becomes 20 and
    // k becomes 2; 25 < 40 stops the loop, giving block 2, offset 5 (block 2 holds levels 20..39).
    if (index < VKC_STACK_FIRST) return &pr->stackblocks[0][index];
    int k = 1;
    int start = VKC_STACK_FIRST;
    while (index >= 2 * start) {
        start *= 2;
        k++;
    }
    return &pr->stackblocks[k][index - start];
}

/* Resumes the innermost try level, or ends the process when none is open.
 * Each level is resumed the way it was set: the host's with longjmp, the
 * library's own with siglongjmp. */
[[noreturn]] static void vkc_error_jmp(vkc_core *core)
{
    vkc_core_priv *pr = core->priv;
    if (pr->level >= 0) {
        vkc_jmpbuf *jb = level_at(pr, pr->level);
        // Each level is resumed with the jump call that matches how its buffer was set: longjmp
        // for jbuf, siglongjmp for sjbuf.
        if (jb->external) {
            vkc_logg_cond(core, 3, VKC_LC_API, "[LONGJMP external at level %d]\n", pr->level + 1);
            longjmp(jb->jbuf, 1);
        }
        vkc_logg_cond(core, 3, VKC_LC_API, "[LONGJMP internal at level %d]\n", pr->level + 1);
        siglongjmp(jb->sjbuf, 1);
    }
    // With no level open the exception cannot be caught, so it is formatted as "[number] api:
    // message", or as the bare message when no API name is set.
    char fatal[VKC_FATAL_SIZE];
    if (pr->apiname[0] != 0)
        snprintf(fatal, sizeof fatal, "[%d] %s: %s", pr->errnum, pr->apiname, pr->errmsg);
    else
        snprintf(fatal, sizeof fatal, "%s", pr->errmsg);
    // The handler gets the text, and the process ends with status 99 even if a host handler
    // returns.
    pr->handler(pr->opaque, fatal);
    exit(99);
}

vkc_jmpbuf *vkc_jbuf(vkc_core *core, int external)
{
    vkc_core_priv *pr = core->priv;
    vkc_logg_cond(core, 5, VKC_LC_API, "[TRY to level %d]\n", pr->level + 1);
    // The level is raised before the capacity check, so reaching capacity means the new level
    // needs a new block.
    pr->level++;
    // Example: at level 10 with capacity 10, a block of 10 is added for levels 10..19 and capacity
    // becomes 20; at level 20, a block of 20 covers levels 20..39 and capacity becomes 40.
    if (pr->level == pr->capacity) {
        vkc_jmpbuf *block = NULL;
        /* Block k holds as many levels as all blocks before it. */
        if (pr->nblocks < VKC_STACK_MAXBLOCKS)
            block = (vkc_jmpbuf *)pr->allocproc(pr->opaque, (size_t)pr->capacity * sizeof(vkc_jmpbuf),
                                                "zorv_vkc_jbuf");
        // The level is restored, so the enclosing level, or the fatal handler, receives error
        // 1000; the state is set directly, with a message naming the nesting level that could not
        // be opened.
        if (block == NULL) {
            pr->level--;
            pr->inerror = 1;
            pr->errnum = 1000;
            pr->thrown = 1;
            pr->apiname[0] = 0;
            snprintf(pr->errmsg, sizeof pr->errmsg, "Out of memory in TRY function (nesting level: %d)",
                     pr->level + 1);
            vkc_error_jmp(core);
        }
        pr->stackblocks[pr->nblocks++] = block;
        pr->capacity *= 2;
    }
    vkc_jmpbuf *jb = level_at(pr, pr->level);
    jb->external = external;
    // thrown is reset, so the catch of this level reports only exceptions raised after it opened.
    pr->thrown = 0;
    return jb;
}

/* Pops the innermost level; an empty stack goes to the fatal handler. */
static void pop_level(vkc_core *core)
{
    vkc_core_priv *pr = core->priv;
    // An empty stack sets errnum 1902 and tells the handler; if the handler returns, level stays
    // at -1.
    if (pr->level == -1) {
        pr->errnum = 1902;
        pr->handler(pr->opaque, "exception stack underflow");
    } else {
        pr->level--;
    }
}

int vkc_catch_intern(vkc_core *core)
{
    vkc_core_priv *pr = core->priv;
    vkc_logg_cond(core, 5, VKC_LC_API, "[CATCH intern at level %d]\n", pr->level);
    pop_level(core);
    // The catch result is the thrown flag of the level just popped.
    int thrown = pr->thrown;
    pr->thrown = 0;
    // inerror is cleared, so library code can carry on and a later vkc_error is not taken as
    // recursive.
    pr->inerror = 0;
    return thrown;
}

void vkc_exit_try(vkc_core *core)
{
    vkc_logg_cond(core, 5, VKC_LC_API, "[EXIT_TRY at level %d]\n", core->priv->level);
    pop_level(core);
}

int vkc_catch_extern(vkc_core *core)
{
    vkc_core_priv *pr = core->priv;
    vkc_logg_cond(core, 5, VKC_LC_API, "[CATCH at level %d]\n", pr->level);
    pop_level(core);
    int thrown = pr->thrown;
    pr->thrown = 0;
    // When an exception reaches the host, the timeout interrupt is switched off; inerror stays set
    // here, so a following vkc_enter_api returns 0.
    if (thrown) {
        vkc_logg_cond(core, 2, VKC_LC_API, "\tDisabled timeout interrupt routine\n");
        vkc_intr_disable(&core->intr);
    }
    return thrown;
}

/* ------------------------------------------------------------------------
 * Message tables and message building.
 * ------------------------------------------------------------------------ */

void vkc_panic(vkc_core *core, const char *format, ...)
{
    vkc_core_priv *pr = core->priv;
    va_list ap;
    va_start(ap, format);
    // Formats straight into the message buffer and hands it to the handler; if the handler
    // returns, so does vkc_panic.
    vsnprintf(pr->errmsg, VKC_PANIC_SIZE, format, ap);
    va_end(ap);
    pr->handler(pr->opaque, pr->errmsg);
}

static int vkc_error_info_cmp(const void *a, const void *b)
{
    // Compares rather than subtracts, so the sign of the result is always right.
    int na = ((const vkc_error_info *)a)->errnum;
    int nb = ((const vkc_error_info *)b)->errnum;
    return na < nb ? -1 : na > nb ? 1 : 0;
}

/* Finds the row of a number.  A number no table holds has no text to build
 * a message from: the fatal handler is told and the process ends, also when
 * a host handler returns. */
static const vkc_error_info *get_error_info(vkc_core *core, int number)
{
    vkc_core_priv *pr = core->priv;
    // Slots are scanned in order, and a table whose first and last numbers do not bracket the
    // number is skipped without a search.
    for (int slot = 0; slot < VKC_NERRTABS; slot++) {
        const vkc_error_block *blk = pr->errtabs[slot];
        if (blk == NULL || blk->count <= 0) continue;
        if (number < blk->rows[0].errnum || number > blk->rows[blk->count - 1].errnum) continue;
        // Only errnum in the key is used by the comparison.
        vkc_error_info key;
        key.nparms = 0;
        key.errnum = (uint16_t)number;
        key.msg = NULL;
        const vkc_error_info *row = (const vkc_error_info *)bsearch(
            &key, blk->rows, (size_t)blk->count, sizeof(vkc_error_info), vkc_error_info_cmp);
        if (row != NULL) return row;
        // Only the first table whose range covers the number is searched; if the number is not
        // found there, the scan stops.
        break;
    }
    // The handler is told, then the process ends with status 99, even if the handler returns.
    vkc_panic(core, "Internal error: unknown error number %d", number);
    exit(99);
}


/* Builds the message of a row into the message buffer.  Parameters are
 * copied first because a caller may pass the current message itself. */
static void make_errmsg(vkc_core *core, const vkc_error_info *row, const char *p1, const char *p2,
                        const char *p3, const char *p4, int consume)
{
    vkc_core_priv *pr = core->priv;
    char parms[4][4 * VKC_PARM_MAXLEN + 4];
    const char *in[4] = {p1, p2, p3, p4};

    for (int k = 0; k < 4; k++) {
        // A NULL parameter shows as "?", and each parameter is limited to 256 bytes.
        const char *p = in[k] != NULL ? in[k] : "?";
        size_t n = strnlen(p, VKC_PARM_MAXLEN);
        // The parameter is copied as is when it is empty, when unicaplang is off, or when it is
        // legal UTF-8.
        if (n == 0 || !core->unicaplang || vkc_islegal_utf8string_ext(core, p, (int)n, NULL, 0)) {
            memcpy(parms[k], p, n);
            parms[k][n] = 0;
        } else {
            // Otherwise up to the first four bytes are shown as \xHH escapes, followed by "..."
            // when there are more; a 6-byte parameter becomes four escapes plus "...", 19 bytes in
            // all.
            size_t m = n < 4 ? n : 4;
            char *o = parms[k];
            for (size_t j = 0; j < m; j++) o += sprintf(o, "\\x%02X", (unsigned char)p[j]);
            if (n > 4) strcpy(o, "...");
        }
    }

    // One byte of the message buffer is kept back for the terminator.
    const size_t cap = VKC_ERRMSG_SIZE - 1;
    size_t pos = 0;
    char *out = pr->errmsg;
    // The prefix comes first, cut to fit; only vkc_error passes consume, so only a raised error
    // uses the prefix up.
    if (pr->prefix != NULL) {
        size_t n = strlen(pr->prefix);
        if (n > cap) n = cap;
        memcpy(out, pr->prefix, n);
        pos = n;
        if (consume) {
            vkc_free(core, pr->prefix);
            pr->prefix = NULL;
        }
    }
    // Resets the vkc_errprintf rotation, so after a message is built the next formatted parameter
    // starts again at buffer 0.
    pr->parmidx = 0;

    // "$1".."$4" take the copied parameters, and '$' followed by any other character emits that
    // character, so "$$" gives "$"; a lone trailing '$' ends the text. Example: "Bad file name
    // '$1'" with "a.txt" gives "Bad file name 'a.txt'".
    for (const char *t = row->msg; *t != 0 && pos < cap; t++) {
        if (*t != '$') {
            out[pos++] = *t;
            continue;
        }
        t++;
        if (*t == 0) break;
        if (*t >= '1' && *t <= '4') {
            const char *p = parms[*t - '1'];
            size_t n = strlen(p);
            // A substitution is cut to the room left, so the message never goes past the buffer.
            if (n > cap - pos) n = cap - pos;
            memcpy(out + pos, p, n);
            pos += n;
        } else {
            out[pos++] = *t;
        }
    }
    out[pos] = 0;

    // With unicaplang on, every UTF-8 byte order mark (EF BB BF) is removed in place; the write
    // pointer never runs ahead of the read pointer.
    if (core->unicaplang) {
        char *w = out;
        for (const char *r = out; *r != 0;) {
            if ((unsigned char)r[0] == 0xEF && (unsigned char)r[1] == 0xBB && (unsigned char)r[2] == 0xBF) {
                r += 3;
            } else {
                *w++ = *r++;
            }
        }
        *w = 0;
    }
}

void vkc_register_errtab(vkc_core *core, int slot, const vkc_error_block *block)
{
    vkc_core_priv *pr = core->priv;
    // A bad or already occupied slot is ignored without notice, so the first table registered in a
    // slot wins.
    if (slot < 0 || slot >= VKC_NERRTABS || pr->errtabs[slot] != NULL) return;
    pr->errtabs[slot] = block;
    // The consistency checks below run only in kqzrun mode.
    if (!core->kqzrun || block == NULL || block->count <= 0) return;

    unsigned first = block->rows[0].errnum;
    unsigned last = block->rows[block->count - 1].errnum;
    int prev = -1;
    for (int i = 0; i < block->count; i++) {
        const vkc_error_info *row = &block->rows[i];
        unsigned num = row->errnum;
        if (num < first || num > last)
            vkc_panic(core, "message number %u out of range of containing block", num);
        // Numbers must rise strictly, which rules out duplicates as well; the bsearch in
        // get_error_info depends on this.
        if ((int)num <= prev)
            vkc_panic(core, "message numbers in block not monotonically increasing (message number %u)", num);
        prev = (int)num;
        // Each '$' must be followed by a digit from 1 to nparms, or by another '$'; with nparms 2,
        // "$3" and "$0" are both rejected.
        for (const char *t = strchr(row->msg, '$'); t != NULL; t = strchr(t + 1, '$')) {
            char c = t[1];
            if (c >= '0' && c <= '9') {
                if (c == '0' || c - '0' > row->nparms)
                    vkc_panic(core, "illegal parameter '$%d' in error message %u", c - '0', num);
            } else if (c == '$') {
                // Skips the second '$' of a pair, so it is not checked as the start of a new
                // placeholder.
                t++; /* an escaped dollar sign */
            } else {
                vkc_panic(core, "illegal '$' in error message %u", num);
            }
        }
    }
}

/* ------------------------------------------------------------------------
 * Raising and reporting.
 * ------------------------------------------------------------------------ */

void vkc_error(vkc_core *core, int number, const char *p1, const char *p2, const char *p3, const char *p4)
{
    vkc_core_priv *pr = core->priv;
    // A rethrow (-1) keeps the number and the message of the exception already in flight.
    if (number == -1) {
        pr->inerror = 1;
        pr->thrown = 1;
    } else if (pr->inerror) {
        snprintf(pr->errmsg, sizeof pr->errmsg,
                 "Recursive error detected, giving up (original error number %d)", pr->errnum);
        pr->errnum = 1001;
        pr->thrown = 1;
        vkc_error_jmp(core);
    } else {
        // inerror is set before the message is built, so any vkc_error reached while building is
        // handled as recursive.
        pr->inerror = 1;
        pr->errnum = number;
        pr->thrown = 1;
        const vkc_error_info *row = get_error_info(core, number);
        make_errmsg(core, row, p1, p2, p3, p4, 1);
    }

    // The API name is printed only when a number is set.
    const char *name = pr->errnum != 0 ? pr->apiname : "";
    // A level opened inside the current API call will catch this one, so it is logged only when
    // level-2 warnings are on; otherwise it reaches the host, is always logged as the last
    // exception, and vkc_disable_logg_remonsucc is called.
    if (pr->level > pr->entrylevel) {
        if (vkc_logg_is_enabled(core, 2, VKC_LC_WARNING)) {
            vkc_logg(core, "[Nested exception %d in %s]", pr->errnum, name);
            vkc_logg(core, "[\"%s\"]\n\n", pr->errmsg);
        }
    } else {
        vkc_logg(core, "[Last exception %d in %s]", pr->errnum, name);
        vkc_logg(core, "[\"%s\"]\n\n", pr->errmsg);
        vkc_disable_logg_remonsucc(core);
    }
    // Every path ends in a jump or in the end of the process.
    vkc_error_jmp(core);
}

void vkc_rethrow(vkc_core *core)
{
    vkc_error(core, -1, NULL, NULL, NULL, NULL);
}

void vkc_assert_failed(vkc_core *core, const char *unit, int line)
{
    // The line number becomes text, so the unit and the line fill $1 and $2 of message 1926.
    char num[24];
    snprintf(num, sizeof num, "%d", line);
    vkc_error(core, 1926, unit, num, NULL, NULL);
}

char *vkc_errprintf(vkc_core *core, const char *format, ...)
{
    vkc_core_priv *pr = core->priv;
    // The rotation holds four results; a fifth call overwrites the first.
    char *buf = pr->parmbuf[pr->parmidx];
    pr->parmidx = (pr->parmidx + 1) % 4;
    va_list ap;
    va_start(ap, format);
    vkc_vsnprintf(core, buf, VKC_ERRPARM_SIZE, format, ap);
    va_end(ap);
    // The last byte is set to 0, so the buffer is always terminated.
    buf[VKC_ERRPARM_SIZE - 1] = 0;
    return buf;
}

void vkc_warning(vkc_core *core, int number, const char *p1, const char *p2, const char *p3, const char *p4)
{
    vkc_core_priv *pr = core->priv;
    // Nothing is built when warnings at level 1 are not logged.
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_WARNING)) return;
    // The message buffer is saved and restored, so a warning leaves the text of an earlier error
    // as it was; the prefix is not consumed either.
    char saved[VKC_ERRMSG_SIZE];
    memcpy(saved, pr->errmsg, VKC_ERRMSG_SIZE);
    int shown = number;
    // -1 logs the current number and message unchanged.
    if (number == -1) {
        shown = pr->errnum;
    } else {
        make_errmsg(core, get_error_info(core, number), p1, p2, p3, p4, 0);
    }
    vkc_logg(core, "[Warning message %d: \"%s\"]\n", shown, pr->errmsg);
    memcpy(pr->errmsg, saved, VKC_ERRMSG_SIZE);
}

void vkc_set_errmsg(vkc_core *core, int number, const char *p1, const char *p2, const char *p3,
                    const char *p4)
{
    vkc_core_priv *pr = core->priv;
    // Number 0 clears only errnum; the text stays in the buffer, but vkc_get_errmsg returns ""
    // while errnum is 0.
    if (number == 0) {
        pr->errnum = 0;
        return;
    }
    // Unlike vkc_error, this neither jumps nor consumes the prefix.
    make_errmsg(core, get_error_info(core, number), p1, p2, p3, p4, 0);
    pr->errnum = number;
    vkc_logg_cond(core, 2, VKC_LC_WARNING, "[Reason for error message %d: \"%s\"]\n", number, pr->errmsg);
}

void vkc_push_errmsg(vkc_core *core, int number, const char *p1, const char *p2, const char *p3,
                     const char *p4)
{
    vkc_core_priv *pr = core->priv;
    // The row is looked up first, so an unknown number ends the process before the prefix is
    // touched.
    const vkc_error_info *row = get_error_info(core, number);
    // The old prefix is dropped before the build, so the new text does not contain it; the error
    // number is cleared as well.
    vkc_free(core, pr->prefix);
    pr->prefix = NULL;
    pr->errnum = 0;
    make_errmsg(core, row, p1, p2, p3, p4, 0);
    size_t n = strlen(pr->errmsg) + 1;
    // The built text becomes the new prefix, to be placed in front of the next raised message;
    // vkc_malloc raises 1000 on failure.
    char *copy = (char *)vkc_malloc(core, n, "zorv_vkc_push_errmsg");
    memcpy(copy, pr->errmsg, n);
    pr->prefix = copy;
}

void vkc_pop_errmsg(vkc_core *core)
{
    vkc_free(core, core->priv->prefix);
    core->priv->prefix = NULL;
}

void vkc_set_errpref(vkc_core *core, const char *text)
{
    vkc_core_priv *pr = core->priv;
    // The copy is made before the old prefix is freed, so text may be the current prefix itself;
    // NULL just clears it.
    char *copy = NULL;
    if (text != NULL) {
        size_t n = strlen(text) + 1;
        copy = (char *)vkc_malloc(core, n, "zorv_vkc_set_errpref");
        memcpy(copy, text, n);
    }
    vkc_free(core, pr->prefix);
    pr->prefix = copy;
}

const char *vkc_get_errpref(vkc_core *core) { return core->priv->prefix; }
int vkc_get_errnum(vkc_core *core) { return core->priv->errnum; }
const char *vkc_get_errmsg(vkc_core *core) { return core->priv->errnum == 0 ? "" : core->priv->errmsg; }
const char *vkc_get_apiname(vkc_core *core) { return core->priv->apiname; }
void vkc_init_errnum(vkc_core *core) { core->priv->errnum = 0; }
int vkc_check_memout(vkc_core *core) { return core->priv->errnum == 1000; }
int vkc_in_error(vkc_core *core) { return core->priv->inerror; }

int vkc_needs_rethrow(vkc_core *core)
{
    // 1000 is out of memory, and 1083, 1085, 1087 and 1089 are the rows for processing interrupted
    // by a callback or a timeout.
    switch (core->priv->errnum) {
    case 1000:
    case 1083:
    case 1085:
    case 1087:
    case 1089:
        return 1;
    default:
        return 0;
    }
}

void vkc_check_rethrow(vkc_core *core)
{
    if (vkc_needs_rethrow(core)) vkc_rethrow(core);
}

void vkc_clone_errmsg(vkc_core *core, const char *apiname, int number, const char *message)
{
    vkc_core_priv *pr = core->priv;
    // A NULL name becomes ""; both strings are cut to their buffers.
    snprintf(pr->apiname, sizeof pr->apiname, "%s", apiname != NULL ? apiname : "");
    pr->errnum = number;
    // Skipped when the message is the buffer itself, which avoids an overlapping copy.
    if (message != pr->errmsg) snprintf(pr->errmsg, sizeof pr->errmsg, "%s", message != NULL ? message : "");
}

void vkc_append_errmsg(vkc_core *core, int number)
{
    vkc_core_priv *pr = core->priv;
    const vkc_error_info *row = get_error_info(core, number);
    pr->errnum = number;
    size_t pos = strlen(pr->errmsg);
    // The row text is appended raw, without substituting $ placeholders, at most 256 bytes and cut
    // to the room left.
    size_t n = strnlen(row->msg, VKC_PARM_MAXLEN);
    if (n > VKC_ERRMSG_SIZE - 1 - pos) n = VKC_ERRMSG_SIZE - 1 - pos;
    memcpy(pr->errmsg + pos, row->msg, n);
    pr->errmsg[pos + n] = 0;
}

/* ------------------------------------------------------------------------
 * Memory.
 * ------------------------------------------------------------------------ */

[[noreturn]] static void raise_outofmemory(vkc_core *core, size_t size, const char *caller)
{
    char num[32];
    snprintf(num, sizeof num, "%zu", size);
    // vkc_error always jumps or ends the process, which keeps the noreturn promise. Example: a
    // failed 4096-byte request from caller "f" gives "Out of memory in function f (tried to
    // allocate 4096 bytes)".
    vkc_error(core, 1000, caller, num, NULL, NULL);
}

void *vkc_malloc_impl(vkc_core *core, size_t size, const char *caller)
{
    vkc_core_priv *pr = core->priv;
    // The logging test is made once, and its result is used for both log lines.
    int lg = vkc_logg_is_enabled(core, 1, VKC_LC_MEMORY);
    if (lg) vkc_logg(core, "\ttry to malloc %zu bytes\n", size);
    // Zero bytes raises 1910 before allocproc is asked.
    if (size == 0) vkc_error(core, 1910, caller, NULL, NULL, NULL);
    void *p = pr->allocproc(pr->opaque, size, caller);
    if (p == NULL) raise_outofmemory(core, size, caller);
    if (lg) vkc_logg(core, "\t%p malloced, size=%zu, called from \"%s\"\n", p, size, caller);
    return p;
}

void *vkc_calloc_impl(vkc_core *core, size_t size, const char *caller)
{
    vkc_core_priv *pr = core->priv;
    int lg = vkc_logg_is_enabled(core, 1, VKC_LC_MEMORY);
    if (lg) vkc_logg(core, "\ttry to calloc %zu bytes\n", size);
    if (size == 0) vkc_error(core, 1910, caller, NULL, NULL, NULL);
    // Zeroing is done here after allocproc, since the host supplies no zeroing callback.
    void *p = pr->allocproc(pr->opaque, size, caller);
    if (p == NULL) raise_outofmemory(core, size, caller);
    memset(p, 0, size);
    if (lg) vkc_logg(core, "\t%p calloced, size=%zu, called from \"%s\"\n", p, size, caller);
    return p;
}

int64_t vkc_grow_cap(int64_t cap, int64_t need, int64_t least, int64_t limit)
{
    // Doubling saturates at INT64_MAX, is raised to least and limited to limit, and need wins over
    // limit. Examples: cap 0, need 1, least 20 gives 20; cap 20 gives 40; limit 30 with need 35
    // gives 35.
    int64_t c = cap > INT64_MAX / 2 ? INT64_MAX : cap * 2;
    if (c < least) c = least;
    if (c > limit) c = limit;
    return c < need ? need : c;
}

int64_t vkc_grow_buf(int64_t cap, int64_t need, int64_t least, int64_t limit)
{
    int64_t c;
    // Below VKC_GROW_BUF_DOUBLING the size doubles, otherwise it grows by a sixteenth, saturating
    // at INT64_MAX; at or above that threshold, 1600 becomes 1700. The clamps then work as in
    // vkc_grow_cap.
    if (cap < VKC_GROW_BUF_DOUBLING)
        c = cap * 2;
    else
        c = cap > INT64_MAX - cap / 16 ? INT64_MAX : cap + cap / 16;
    if (c < least) c = least;
    if (c > limit) c = limit;
    return c < need ? need : c;
}

void *vkc_realloc_impl(vkc_core *core, void *block, size_t size, const char *caller)
{
    vkc_core_priv *pr = core->priv;
    int lg = vkc_logg_is_enabled(core, 1, VKC_LC_MEMORY);
    if (lg) vkc_logg(core, "\ttry to realloc %p to %zu bytes\n", block, size);
    if (size == 0) vkc_error(core, 1910, caller, NULL, NULL, NULL);
    void *p;
    // A NULL block goes to allocproc, so reallocproc is never given NULL.
    if (block == NULL) {
        p = pr->allocproc(pr->opaque, size, caller);
    } else {
        if (lg) vkc_logg(core, "\t%p realloced to\n", block);
        p = pr->reallocproc(pr->opaque, block, size, caller);
    }
    if (p == NULL) raise_outofmemory(core, size, caller);
    if (lg) vkc_logg(core, "\t%p new, size=%zu, called from \"%s\"\n", p, size, caller);
    return p;
}

void vkc_free(vkc_core *core, void *block)
{
    // A NULL context does nothing; a NULL block is logged but not passed to freeproc.
    if (core == NULL) return;
    vkc_logg_cond(core, 1, VKC_LC_MEMORY, "\t%p freed\n", block);
    if (block != NULL) core->priv->freeproc(core->priv->opaque, block);
}

void *vkc_iso_malloc_impl(vkc_core *core, size_t size, const char *caller)
{
    vkc_core_priv *pr = core->priv;
    int lg = vkc_logg_is_enabled(core, 1, VKC_LC_MEMORY);
    if (lg) vkc_logg(core, "\ttry to ISO malloc %zu bytes\n", size);
    // The ISO variants never raise: zero bytes gives NULL without calling allocproc, and an
    // allocation failure comes back to the caller as NULL.
    void *p = size == 0 ? NULL : pr->allocproc(pr->opaque, size, caller);
    if (lg) vkc_logg(core, "\t%p ISO malloced, size=%zu, called from \"%s\"\n", p, size, caller);
    return p;
}

void *vkc_iso_calloc_impl(vkc_core *core, size_t size, const char *caller)
{
    vkc_core_priv *pr = core->priv;
    int lg = vkc_logg_is_enabled(core, 1, VKC_LC_MEMORY);
    if (lg) vkc_logg(core, "\ttry to ISO calloc %zu bytes\n", size);
    void *p = size == 0 ? NULL : pr->allocproc(pr->opaque, size, caller);
    // Zeroing is done only after a successful allocation.
    if (p != NULL) memset(p, 0, size);
    if (lg) vkc_logg(core, "\t%p ISO calloced, size=%zu, called from \"%s\"\n", p, size, caller);
    return p;
}

void *vkc_iso_realloc_impl(vkc_core *core, void *block, size_t size, const char *caller)
{
    vkc_core_priv *pr = core->priv;
    int lg = vkc_logg_is_enabled(core, 1, VKC_LC_MEMORY);
    if (lg) {
        vkc_logg(core, "\ttry to ISO realloc %p to %zu bytes\n", block, size);
        vkc_logg(core, "\t%p realloced to\n", block);
    }
    // Block and size go straight to reallocproc, with no zero check and no NULL redirect.
    void *p = pr->reallocproc(pr->opaque, block, size, caller);
    if (lg) vkc_logg(core, "\t%p ISO realloced, size=%zu, called from \"%s\"\n", p, size, caller);
    return p;
}

void vkc_insert_mem_tmp(vkc_core *core, void *block, void *arg, vkc_destructor destr)
{
    vkc_tmlist *tl = &core->priv->tmlist;
    // Grows only when full; the first growth gives 20 entries, then 40, then 80.
    if (tl->count == tl->capacity) {
        size_t n = (size_t)vkc_grow_cap(tl->count, (int64_t)tl->count + 1, VKC_TMLIST_FIRST, INT_MAX);
        // Growth raises 1000 before the new entry is stored, leaving the list as it was.
        if (tl->entries == NULL)
            tl->entries = (vkc_tmentry *)vkc_malloc(core, n * sizeof(vkc_tmentry), "vkc_tmlist_grow");
        else
            tl->entries =
                (vkc_tmentry *)vkc_realloc(core, tl->entries, n * sizeof(vkc_tmentry), "vkc_tmlist_grow");
        tl->capacity = (int)n;
    }
    vkc_logg_cond(core, 2, VKC_LC_MEMORY, "\tTemporary memory %p was created\n", block);
    tl->entries[tl->count].block = block;
    tl->entries[tl->count].destr = destr;
    tl->entries[tl->count].arg = arg;
    tl->count++;
}

/* Registers a fresh block; when registering fails the block is freed
 * before the error travels on. */
static void *register_tmp(vkc_core *core, void *block, void *arg, vkc_destructor destr)
{
    // Growing the list can raise out of memory; the block is then freed and the error passed on,
    // since neither the list nor the caller would hold it.
    VKC_TRY(core) { vkc_insert_mem_tmp(core, block, arg, destr); }
    if (VKC_CATCH(core)) {
        vkc_free(core, block);
        vkc_rethrow(core);
    }
    return block;
}

void *vkc_malloc_tmp_impl(vkc_core *core, size_t size, void *arg, vkc_destructor destr, const char *caller)
{
    // The block is allocated first; if that raises, nothing has been registered.
    return register_tmp(core, vkc_malloc_impl(core, size, caller), arg, destr);
}

void *vkc_calloc_tmp_impl(vkc_core *core, size_t size, void *arg, vkc_destructor destr, const char *caller)
{
    return register_tmp(core, vkc_calloc_impl(core, size, caller), arg, destr);
}

void *vkc_realloc_tmp_impl(vkc_core *core, void *block, size_t size, const char *caller)
{
    vkc_tmlist *tl = &core->priv->tmlist;
    // The search runs newest first; a NULL block never matches, and an unknown block raises 1916
    // naming the caller.
    for (int i = tl->count - 1; i >= 0; i--) {
        if (tl->entries[i].block == block && block != NULL) {
            void *p = vkc_realloc_impl(core, block, size, caller);
            // The entry is updated only after the reallocation has succeeded.
            tl->entries[i].block = p;
            return p;
        }
    }
    vkc_error(core, 1916, caller, NULL, NULL, NULL);
}

void vkc_free_tmp(vkc_core *core, void *block)
{
    vkc_tmlist *tl = &core->priv->tmlist;
    vkc_logg_cond(core, 2, VKC_LC_MEMORY, "\tTemporary memory %p to be freed\n", block);
    // A NULL block is only logged.
    if (block == NULL) return;
    for (int i = tl->count - 1; i >= 0; i--) {
        if (tl->entries[i].block == block) {
            // The entry is copied, its destructor runs before the block is freed, and memmove
            // closes the gap while keeping registration order.
            vkc_tmentry e = tl->entries[i];
            if (e.destr != NULL) e.destr(e.arg, e.block);
            vkc_free(core, e.block);
            memmove(&tl->entries[i], &tl->entries[i + 1], (size_t)(tl->count - i - 1) * sizeof(vkc_tmentry));
            tl->count--;
            return;
        }
    }
    // A block not in the list raises 1918.
    vkc_error(core, 1918, NULL, NULL, NULL, NULL);
}

void vkc_tmlist_cleanup(vkc_core *core)
{
    vkc_tmlist *tl = &core->priv->tmlist;
    // Frees oldest first and keeps the entries array for reuse, with count back at 0.
    for (int i = 0; i < tl->count; i++) {
        vkc_tmentry *e = &tl->entries[i];
        if (e->destr != NULL) e->destr(e->arg, e->block);
        vkc_free(core, e->block);
    }
    tl->count = 0;
}

/* ------------------------------------------------------------------------
 * API entry and exit.
 * ------------------------------------------------------------------------ */

int vkc_check_context(const void *object, const char *apiname)
{
    // Only NULL is caught; it is reported on stderr with the API name, and 0 is returned.
    if (object != NULL) return 1;
    fprintf(stderr, "%s: *** Library context pointer %p is invalid ***\n", apiname, object);
    return 0;
}

void vkc_set_apiname(vkc_core *core, const char *apiname)
{
    vkc_core_priv *pr = core->priv;
    const char *text = apiname;
    // In object-oriented mode the text after the first '_' is used, so "a_load" becomes "load".
    if (core->objorient) {
        const char *us = strchr(apiname, '_');
        if (us != NULL) text = us + 1;
    }
    // One leading newline is skipped.
    if (*text == '\n') text++;
    size_t n = strnlen(text, VKC_APINAME_SIZE - 1);
    memcpy(pr->apiname, text, n);
    pr->apiname[n] = 0;
    // With a binding set and an original name longer than one character, a trailing '2' is
    // dropped, so "load2" becomes "load".
    if (core->binding != NULL && strlen(apiname) > 1 && n > 0 && pr->apiname[n - 1] == '2')
        pr->apiname[n - 1] = 0;
}

int vkc_enter_api(vkc_core *core, const char *apiname)
{
    vkc_core_priv *pr = core->priv;
    // entrylevel is recorded even when the call is refused, so the exit check compares against
    // this call.
    pr->entrylevel = pr->level;
    // In error state the call returns 0 and leaves the API name and the error number untouched.
    if (pr->inerror) return 0;
    vkc_set_apiname(core, apiname);
    pr->errnum = 0;
    return 1;
}

void vkc_init_excpt_stack_check(vkc_core *core)
{
    core->priv->entrylevel = core->priv->level;
}

void vkc_exit_api_logg_impl(vkc_core *core, int freetmp, const char *resultformat, ...)
{
    vkc_core_priv *pr = core->priv;
    // On a mismatch the level is forced back to entrylevel, or only logged when entrylevel is
    // below 0; 1969 then reports both levels, raised as an error in kqzrun mode (a jump that skips
    // the rest) and logged as a warning otherwise.
    if (pr->level != pr->entrylevel) {
        int found = pr->level;
        if (pr->entrylevel < 0)
            vkc_logg(core, "\tUnexpected exception stack save level detected\n");
        else
            pr->level = pr->entrylevel;
        char entry[24], exitl[24];
        snprintf(entry, sizeof entry, "%d", pr->entrylevel);
        snprintf(exitl, sizeof exitl, "%d", found);
        if (core->kqzrun)
            vkc_error(core, 1969, entry, exitl, NULL, NULL);
        else
            vkc_warning(core, 1969, entry, exitl, NULL, NULL);
    }
    // Temporary blocks are released only when the caller asks for it; otherwise they stay
    // registered across the exit.
    if (freetmp) vkc_tmlist_cleanup(core);
    vkc_intr_tl_exit_function(&core->intr_tl);
    va_list ap;
    va_start(ap, resultformat);
    vkc_logg_exit_api(core, resultformat, ap);
    va_end(ap);
}
