/* Encodings: the per-context encoding stack with the nine built-in 8-bit
 * tables, derived and generated vectors, encoding files and code-page files,
 * the conversion of 8-bit and multi-byte text to UTF-16, the locale's code
 * set, and host code sets served by the C library's converter (iconv).
 * Owns the core's vkc_encodingstack.  Calls vkx_chartabs (glyph names),
 * vkx_unicode, the resource search, file objects and logging. */
#include <errno.h>
#include <iconv.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include "vkc.h"

#define VKC_UNIT "vkx_encoding"

/* ------------------------------------------------------------------ */
/* built-in tables                                                      */
/* ------------------------------------------------------------------ */

const vkc_core_encoding vkc_core_enc_winansi = {
    "winansi", 1,
    {
        0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
        0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
        0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
        0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
        0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
        0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
        0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
        0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
        0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
        0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
        0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
        0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
        0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
        0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
        0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
        0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,
        0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,
        0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
        0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
        0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
        0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
        0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
        0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
        0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
        0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
        0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
        0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
        0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
        0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
        0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
    }};

const vkc_core_encoding vkc_core_enc_stdenc = {
    "stdenc", 1,
    {
        0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
        0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
        0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
        0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
        0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x2019,
        0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
        0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
        0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
        0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
        0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
        0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
        0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
        0x2018, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
        0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
        0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
        0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,
        0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087,
        0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x008D, 0x008E, 0x008F,
        0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
        0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F,
        0x0000, 0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192, 0x00A7,
        0x00A4, 0x0027, 0x201C, 0x00AB, 0x2039, 0x203A, 0xFB01, 0xFB02,
        0x0000, 0x2013, 0x2020, 0x2021, 0x00B7, 0x0000, 0x00B6, 0x2022,
        0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0x0000, 0x00BF,
        0x0000, 0x0060, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9,
        0x00A8, 0x0000, 0x02DA, 0x00B8, 0x0000, 0x02DD, 0x02DB, 0x02C7,
        0x2014, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0x00C6, 0x0000, 0x00AA, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0141, 0x00D8, 0x0152, 0x00BA, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0x00E6, 0x0000, 0x0000, 0x0000, 0x0131, 0x0000, 0x0000,
        0x0142, 0x00F8, 0x0153, 0x00DF, 0x0000, 0x0000, 0x0000, 0x0000,
    }};

const vkc_core_encoding vkc_core_enc_macroman = {
    "macroman", 1,
    {
        0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
        0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
        0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
        0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
        0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
        0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
        0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
        0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
        0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
        0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
        0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
        0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
        0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
        0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
        0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
        0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x0000,
        0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
        0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
        0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
        0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
        0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
        0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x0000, 0x00C6, 0x00D8,
        0x0000, 0x00B1, 0x0000, 0x0000, 0x00A5, 0x00B5, 0x0000, 0x0000,
        0x0000, 0x0000, 0x0000, 0x00AA, 0x00BA, 0x0000, 0x00E6, 0x00F8,
        0x00BF, 0x00A1, 0x00AC, 0x0000, 0x0192, 0x0000, 0x0000, 0x00AB,
        0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
        0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x0000,
        0x00FF, 0x0178, 0x2044, 0x00A4, 0x2039, 0x203A, 0xFB01, 0xFB02,
        0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
        0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
        0x0000, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
        0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
    }};

const vkc_core_encoding vkc_core_enc_ebcdic = {
    "ebcdic", 1,
    {
        0x0000, 0x0001, 0x0002, 0x0003, 0x009C, 0x0009, 0x0086, 0x007F,
        0x0097, 0x008D, 0x008E, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
        0x0010, 0x0011, 0x0012, 0x0013, 0x009D, 0x000A, 0x0008, 0x0087,
        0x0018, 0x0019, 0x0092, 0x008F, 0x001C, 0x001D, 0x001E, 0x001F,
        0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0017, 0x001B,
        0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x0005, 0x0006, 0x0007,
        0x0090, 0x0091, 0x0016, 0x0093, 0x0094, 0x0095, 0x0096, 0x0004,
        0x0098, 0x0099, 0x009A, 0x009B, 0x0014, 0x0015, 0x009E, 0x001A,
        0x0020, 0x00A0, 0x00E2, 0x00E4, 0x00E0, 0x00E1, 0x00E3, 0x00E5,
        0x00E7, 0x00F1, 0x00A2, 0x002E, 0x003C, 0x0028, 0x002B, 0x007C,
        0x0026, 0x00E9, 0x00EA, 0x00EB, 0x00E8, 0x00ED, 0x00EE, 0x00EF,
        0x00EC, 0x00DF, 0x0021, 0x0024, 0x002A, 0x0029, 0x003B, 0x005E,
        0x002D, 0x002F, 0x00C2, 0x00C4, 0x00C0, 0x00C1, 0x00C3, 0x00C5,
        0x00C7, 0x00D1, 0x00A6, 0x002C, 0x0025, 0x005F, 0x003E, 0x003F,
        0x00F8, 0x00C9, 0x00CA, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF,
        0x00CC, 0x0060, 0x003A, 0x0023, 0x0040, 0x0027, 0x003D, 0x0022,
        0x00D8, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
        0x0068, 0x0069, 0x00AB, 0x00BB, 0x00F0, 0x00FD, 0x00FE, 0x00B1,
        0x00B0, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070,
        0x0071, 0x0072, 0x00AA, 0x00BA, 0x00E6, 0x00B8, 0x00C6, 0x00A4,
        0x00B5, 0x007E, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078,
        0x0079, 0x007A, 0x00A1, 0x00BF, 0x00D0, 0x005B, 0x00DE, 0x00AE,
        0x00AC, 0x00A3, 0x00A5, 0x00B7, 0x00A9, 0x00A7, 0x00B6, 0x00BC,
        0x00BD, 0x00BE, 0x00DD, 0x00A8, 0x00AF, 0x005D, 0x00B4, 0x00D7,
        0x007B, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
        0x0048, 0x0049, 0x00AD, 0x00F4, 0x00F6, 0x00F2, 0x00F3, 0x00F5,
        0x007D, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050,
        0x0051, 0x0052, 0x00B9, 0x00FB, 0x00FC, 0x00F9, 0x00FA, 0x00FF,
        0x005C, 0x00F7, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058,
        0x0059, 0x005A, 0x00B2, 0x00D4, 0x00D6, 0x00D2, 0x00D3, 0x00D5,
        0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
        0x0038, 0x0039, 0x00B3, 0x00DB, 0x00DC, 0x00D9, 0x00DA, 0x009F,
    }};

const vkc_core_encoding vkc_core_enc_ebcdic_37 = {
    "ebcdic_37", 1,
    {
        0x0000, 0x0001, 0x0002, 0x0003, 0x009C, 0x0009, 0x0086, 0x007F,
        0x0097, 0x008D, 0x008E, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
        0x0010, 0x0011, 0x0012, 0x0013, 0x009D, 0x0085, 0x0008, 0x0087,
        0x0018, 0x0019, 0x0092, 0x008F, 0x001C, 0x001D, 0x001E, 0x001F,
        0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x000A, 0x0017, 0x001B,
        0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x0005, 0x0006, 0x0007,
        0x0090, 0x0091, 0x0016, 0x0093, 0x0094, 0x0095, 0x0096, 0x0004,
        0x0098, 0x0099, 0x009A, 0x009B, 0x0014, 0x0015, 0x009E, 0x001A,
        0x0020, 0x00A0, 0x00E2, 0x00E4, 0x00E0, 0x00E1, 0x00E3, 0x00E5,
        0x00E7, 0x00F1, 0x00A2, 0x002E, 0x003C, 0x0028, 0x002B, 0x007C,
        0x0026, 0x00E9, 0x00EA, 0x00EB, 0x00E8, 0x00ED, 0x00EE, 0x00EF,
        0x00EC, 0x00DF, 0x0021, 0x0024, 0x002A, 0x0029, 0x003B, 0x00AC,
        0x002D, 0x002F, 0x00C2, 0x00C4, 0x00C0, 0x00C1, 0x00C3, 0x00C5,
        0x00C7, 0x00D1, 0x00A6, 0x002C, 0x0025, 0x005F, 0x003E, 0x003F,
        0x00F8, 0x00C9, 0x00CA, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF,
        0x00CC, 0x0060, 0x003A, 0x0023, 0x0040, 0x0027, 0x003D, 0x0022,
        0x00D8, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
        0x0068, 0x0069, 0x00AB, 0x00BB, 0x00F0, 0x00FD, 0x00FE, 0x00B1,
        0x00B0, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070,
        0x0071, 0x0072, 0x00AA, 0x00BA, 0x00E6, 0x00B8, 0x00C6, 0x00A4,
        0x00B5, 0x007E, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078,
        0x0079, 0x007A, 0x00A1, 0x00BF, 0x00D0, 0x00DD, 0x00DE, 0x00AE,
        0x005E, 0x00A3, 0x00A5, 0x00B7, 0x00A9, 0x00A7, 0x00B6, 0x00BC,
        0x00BD, 0x00BE, 0x005B, 0x005D, 0x00AF, 0x00A8, 0x00B4, 0x00D7,
        0x007B, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
        0x0048, 0x0049, 0x00AD, 0x00F4, 0x00F6, 0x00F2, 0x00F3, 0x00F5,
        0x007D, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050,
        0x0051, 0x0052, 0x00B9, 0x00FB, 0x00FC, 0x00F9, 0x00FA, 0x00FF,
        0x005C, 0x00F7, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058,
        0x0059, 0x005A, 0x00B2, 0x00D4, 0x00D6, 0x00D2, 0x00D3, 0x00D5,
        0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
        0x0038, 0x0039, 0x00B3, 0x00DB, 0x00DC, 0x00D9, 0x00DA, 0x009F,
    }};

const vkc_core_encoding vkc_core_enc_ebcdic_winansi = {
    "ebcdic_winansi", 1,
    {
        0x0000, 0x0001, 0x0002, 0x0003, 0x0153, 0x0009, 0x2020, 0x007F,
        0x2014, 0x0000, 0x017D, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
        0x0010, 0x0011, 0x0012, 0x0013, 0x0000, 0x2026, 0x0008, 0x2021,
        0x0018, 0x0019, 0x2019, 0x0000, 0x001C, 0x001D, 0x001E, 0x001F,
        0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x000A, 0x0017, 0x001B,
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0005, 0x0006, 0x0007,
        0x0000, 0x2018, 0x0016, 0x201C, 0x201D, 0x2022, 0x2013, 0x0004,
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0014, 0x0015, 0x017E, 0x001A,
        0x0020, 0x00A0, 0x00E2, 0x00E4, 0x00E0, 0x00E1, 0x00E3, 0x00E5,
        0x00E7, 0x00F1, 0x00A2, 0x002E, 0x003C, 0x0028, 0x002B, 0x007C,
        0x0026, 0x00E9, 0x00EA, 0x00EB, 0x00E8, 0x00ED, 0x00EE, 0x00EF,
        0x00EC, 0x00DF, 0x0021, 0x0024, 0x002A, 0x0029, 0x003B, 0x00AC,
        0x002D, 0x002F, 0x00C2, 0x00C4, 0x00C0, 0x00C1, 0x00C3, 0x00C5,
        0x00C7, 0x00D1, 0x00A6, 0x002C, 0x0025, 0x005F, 0x003E, 0x003F,
        0x00F8, 0x00C9, 0x00CA, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF,
        0x00CC, 0x0060, 0x003A, 0x0023, 0x0040, 0x0027, 0x003D, 0x0022,
        0x00D8, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
        0x0068, 0x0069, 0x00AB, 0x00BB, 0x00F0, 0x00FD, 0x00FE, 0x00B1,
        0x00B0, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070,
        0x0071, 0x0072, 0x00AA, 0x00BA, 0x00E6, 0x00B8, 0x00C6, 0x00A4,
        0x00B5, 0x007E, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078,
        0x0079, 0x007A, 0x00A1, 0x00BF, 0x00D0, 0x00DD, 0x00DE, 0x00AE,
        0x005E, 0x00A3, 0x00A5, 0x00B7, 0x00A9, 0x00A7, 0x00B6, 0x00BC,
        0x00BD, 0x00BE, 0x005B, 0x005D, 0x00AF, 0x00A8, 0x00B4, 0x00D7,
        0x007B, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
        0x0048, 0x0049, 0x00AD, 0x00F4, 0x00F6, 0x00F2, 0x00F3, 0x00F5,
        0x007D, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050,
        0x0051, 0x0052, 0x00B9, 0x00FB, 0x00FC, 0x00F9, 0x00FA, 0x00FF,
        0x005C, 0x00F7, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058,
        0x0059, 0x005A, 0x00B2, 0x00D4, 0x00D6, 0x00D2, 0x00D3, 0x00D5,
        0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
        0x0038, 0x0039, 0x00B3, 0x00DB, 0x00DC, 0x00D9, 0x00DA, 0x0178,
    }};

const vkc_core_encoding vkc_core_enc_macexpert = {
    "macexpert", 0,
    {
        0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
        0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
        0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
        0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
        0x0020, 0xF721, 0xF6F8, 0xF7A2, 0xF724, 0xF6E4, 0xF726, 0xF7B4,
        0x207D, 0x207E, 0x2025, 0x2024, 0x002C, 0x002D, 0x002E, 0x2044,
        0xF730, 0xF731, 0xF732, 0xF733, 0xF734, 0xF735, 0xF736, 0xF737,
        0xF738, 0xF739, 0x003A, 0x003B, 0x0000, 0xF6DE, 0x0000, 0xF73F,
        0x0000, 0x0000, 0x0000, 0x0000, 0xF7F0, 0x0000, 0x0000, 0x00BC,
        0x00BD, 0x00BE, 0x215B, 0x215C, 0x215D, 0x215E, 0x2153, 0x2154,
        0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0xFB00, 0xFB01,
        0xFB02, 0xFB03, 0xFB04, 0x208D, 0x0000, 0x208E, 0xF6F6, 0xF6E5,
        0xF760, 0xF761, 0xF762, 0xF763, 0xF764, 0xF765, 0xF766, 0xF767,
        0xF768, 0xF769, 0xF76A, 0xF76B, 0xF76C, 0xF76D, 0xF76E, 0xF76F,
        0xF770, 0xF771, 0xF772, 0xF773, 0xF774, 0xF775, 0xF776, 0xF777,
        0xF778, 0xF779, 0xF77A, 0x20A1, 0xF6DC, 0xF6DD, 0xF6FE, 0x0000,
        0x0000, 0xF6E9, 0xF6E0, 0x0000, 0x0000, 0x0000, 0x0000, 0xF7E1,
        0xF7E0, 0xF7E2, 0xF7E4, 0xF7E3, 0xF7E5, 0xF7E7, 0xF7E9, 0xF7E8,
        0xF7EA, 0xF7EB, 0xF7ED, 0xF7EC, 0xF7EE, 0xF7EF, 0xF7F1, 0xF7F3,
        0xF7F2, 0xF7F4, 0xF7F6, 0xF7F5, 0xF7FA, 0xF7F9, 0xF7FB, 0xF7FC,
        0x0000, 0x2078, 0x2084, 0x2083, 0x2086, 0x2088, 0x2087, 0xF6FD,
        0x0000, 0xF6DF, 0x2082, 0x0000, 0xF7A8, 0x0000, 0xF6F5, 0xF6F0,
        0x2085, 0x0000, 0xF6E1, 0xF6E7, 0xF7FD, 0x0000, 0xF6E3, 0x0000,
        0x0000, 0xF7FE, 0x0000, 0x2089, 0x2080, 0xF6FF, 0xF7E6, 0xF7F8,
        0xF7BF, 0x2081, 0xF6F9, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0xF7B8, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0xF6FA,
        0x2012, 0xF6E6, 0x0000, 0x0000, 0x0000, 0x0000, 0xF7A1, 0x0000,
        0xF7FF, 0x0000, 0x00B9, 0x00B2, 0x00B3, 0x2074, 0x2075, 0x2076,
        0x2077, 0x2079, 0x2070, 0x0000, 0xF6EC, 0xF6F1, 0xF6F3, 0x0000,
        0x0000, 0xF6ED, 0xF6F2, 0xF6EB, 0x0000, 0x0000, 0x0000, 0x0000,
        0x0000, 0xF6EE, 0xF6FB, 0xF6F4, 0xF7AF, 0xF6EA, 0x207F, 0xF6EF,
        0xF6E2, 0xF6E8, 0xF6F7, 0xF6FC, 0x0000, 0x0000, 0x0000, 0x0000,
    }};

const vkc_core_encoding vkc_core_enc_pdfdoc = {
    "pdfdoc", 1,
    {
        0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
        0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
        0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
        0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC,
        0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
        0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
        0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
        0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
        0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
        0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
        0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
        0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
        0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
        0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
        0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
        0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x0000,
        0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044,
        0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018,
        0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160,
        0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0x0000,
        0x20AC, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
        0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x0000, 0x00AE, 0x00AF,
        0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
        0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
        0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
        0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
        0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
        0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
        0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
        0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
        0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
        0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
    }};

static const vkc_keylist vkc_encoding_keytable[] = {
    {"honorlang", VKC_ENC_HONORLANG}, {"invalid", VKC_ENC_INVALID},
    {"cjkcode", VKC_ENC_CJKCODE},     {"custom", VKC_ENC_CUSTOM},
    {"glyphid", VKC_ENC_GLYPHID},     {"unicode", VKC_ENC_UNICODE},
    {"builtin", VKC_ENC_BUILTIN},     {"cid", VKC_ENC_CID},
    {"winansi", VKC_ENC_WINANSI},     {"macroman", VKC_ENC_MACROMAN},
    {"ebcdic", VKC_ENC_EBCDIC},       {"ebcdic_37", VKC_ENC_EBCDIC_37},
    {"ebcdic_winansi", VKC_ENC_EBCDIC_WINANSI},
    {"pdfdoc", VKC_ENC_PDFDOC},       {"stdenc", VKC_ENC_STDENC},
    {"macexpert", VKC_ENC_MACEXPERT}, {"winansi_pdf", VKC_ENC_WINANSI_PDF},
    {NULL, 0}};

static const vkc_keylist vkc_pdfencoding_keytable[] = {
    {"WinAnsiEncoding", VKC_ENC_WINANSI_PDF}, {"WinAnsiEncoding", VKC_ENC_WINANSI},
    {"MacRomanEncoding", VKC_ENC_MACROMAN},   {"PDFDocEncoding", VKC_ENC_PDFDOC},
    {"StandardEncoding", VKC_ENC_STDENC},     {"MacExpertEncoding", VKC_ENC_MACEXPERT},
    {NULL, 0}};

// Scans the table up to its NULL sentinel and returns the code of the first entry whose word
// matches exactly, case included; VKC_NO_KEYCODE when no word matches.
static int kw_lookup(const char *word, const vkc_keylist *t)
{
    for (; t->word != NULL; t++)
        if (strcmp(word, t->word) == 0) return t->code;
    return VKC_NO_KEYCODE;
}

// Reverse lookup: returns the word of the first entry carrying the code, or NULL. In the PDF table
// both WinAnsi codes therefore yield the same name.
static const char *kw_name(int code, const vkc_keylist *t)
{
    for (; t->word != NULL; t++)
        if (t->code == code) return t->word;
    return NULL;
}

// Turns a missing name into the empty string so that callers can print or compare the result
// without testing for NULL.
const char *vkc_get_fixed_encoding_name(int code)
{
    const char *s = kw_name(code, vkc_encoding_keytable);
    return s != NULL ? s : "";
}

const char *vkc_get_pdf_encoding_name(int code)
{
    const char *s = kw_name(code, vkc_pdfencoding_keytable);
    return s != NULL ? s : "";
}

// Maps a name to one of the static tables, or NULL. Several names share a table, and build_vector
// changes the copy afterwards to match the name.
static const vkc_core_encoding *builtin_table(const char *name)
{
    static const vkc_core_encoding *const tables[] = {
        &vkc_core_enc_winansi, &vkc_core_enc_stdenc,       &vkc_core_enc_macroman,
        &vkc_core_enc_ebcdic,  &vkc_core_enc_ebcdic_37,    &vkc_core_enc_ebcdic_winansi,
        &vkc_core_enc_macexpert, &vkc_core_enc_pdfdoc};
    // "ascii", "iso8859-1" and "winansi_pdf" start from the winansi table; build_vector then
    // clears or replaces the upper half by name.
    if (strcmp(name, "winansi") == 0 || strcmp(name, "winansi_pdf") == 0 ||
        strcmp(name, "iso8859-1") == 0 || strcmp(name, "ascii") == 0)
        return &vkc_core_enc_winansi;
    // The two basic EBCDIC names reuse the full tables; build_vector later drops every value above
    // 0x7F from them.
    if (strcmp(name, "basicebcdic") == 0) return &vkc_core_enc_ebcdic;
    if (strcmp(name, "basicebcdic_37") == 0) return &vkc_core_enc_ebcdic_37;
    // Any other name must equal a table's own name, so "macroman" matches and "MacRoman" does not.
    for (size_t i = 0; i < sizeof tables / sizeof tables[0]; i++)
        if (strcmp(name, tables[i]->name) == 0) return tables[i];
    return NULL;
}

/* ------------------------------------------------------------------ */
/* the stack                                                            */
/* ------------------------------------------------------------------ */

typedef struct vkc_ence_s {
    // An entry holds an 8-bit vector or a multi-byte encoding; vkc_insert_encoding_vector stores
    // the multi-byte one only when no vector is given.
    vkc_encoding_vector *vector;
    // Code-page files and host code sets land here; the vector of such an entry stays NULL.
    vkc_mb_encoding *mb;
} vkc_ence;

/* The stack is a plain array of entries that grows in steps of five;
 * slots are never removed, so slot numbers stay valid. */
struct vkc_encodingstack_s {
    // Slot numbers index this array directly. Slots below VKC_ENC_BUILTIN_COUNT start empty and
    // are filled on first use.
    vkc_ence *entries;
    // Next free slot. vkc_find_encoding also uses it as the upper bound when it scans the
    // user-added slots.
    int count;
    int capacity;
};

// Copies a NUL-terminated string into core memory. The caller name is passed to the allocator,
// which presumably uses it when reporting a failure.
static char *enc_strdup(vkc_core *core, const char *s, const char *caller)
{
    size_t n = strlen(s);
    char *r = (char *) vkc_malloc(core, n + 1, caller);
    memcpy(r, s, n + 1);
    return r;
}

// Creates the stack lazily. Every public entry point goes through here, so no separate init call
// is needed before the first lookup.
static vkc_encodingstack *get_stack(vkc_core *core)
{
    if (core->encstack == NULL) {
        vkc_encodingstack *st =
            (vkc_encodingstack *) vkc_calloc(core, sizeof *st, "zorv_vkc_new_encodingstack");
        core->encstack = st;
        st->entries = (vkc_ence *) vkc_calloc(core, 10 * sizeof(vkc_ence), "zorv_vkc_new_encodingstack");
        st->capacity = 10;
        // The built-in slots are counted as present but hold NULL pointers (calloc), so
        // vkc_get_encoding_vector can build each table only when asked.
        st->count = VKC_ENC_BUILTIN_COUNT;
    }
    return core->encstack;
}

int vkc_encodingstack_size(vkc_core *core)
{
    return get_stack(core)->count;
}

// Appends an entry and returns its slot. Growth reallocates the array, so a pointer into entries
// taken before a push may be stale afterwards.
static int push_entry(vkc_core *core, vkc_encoding_vector *vec, vkc_mb_encoding *mb)
{
    vkc_encodingstack *st = get_stack(core);
    if (st->count == st->capacity) {
        // Requests room for at least count + 1 entries, suggesting five more than now, capped at
        // INT_MAX.
        int cap = (int) vkc_grow_cap(st->capacity, (int64_t) st->count + 1, (int64_t) st->capacity + 5, INT_MAX);
        st->entries = (vkc_ence *) vkc_realloc(core, st->entries, (size_t) cap * sizeof(vkc_ence),
                                               "zorv_vkc_insert_encoding_vector");
        st->capacity = cap;
    }
    st->entries[st->count].vector = vec;
    st->entries[st->count].mb = mb;
    // Returns the old count, which is the index just filled. For example, with count 12 the entry
    // goes into slot 12 and count becomes 13.
    return st->count++;
}

// Frees every vector and multi-byte encoding on the stack, then the stack itself. Clearing
// core->encstack lets a later get_stack start a fresh stack with empty built-in slots.
void vkc_delete_encodingstack(vkc_core *core)
{
    vkc_encodingstack *st = core->encstack;
    if (st == NULL) return;
    for (int i = 0; i < st->count; i++) {
        if (st->entries[i].vector != NULL) vkc_cleanup_encoding(core, st->entries[i].vector);
        if (st->entries[i].mb != NULL) vkc_cleanup_mb_encoding(core, st->entries[i].mb);
    }
    vkc_free(core, st->entries);
    vkc_free(core, st);
    core->encstack = NULL;
}

/* ------------------------------------------------------------------ */
/* vectors                                                              */
/* ------------------------------------------------------------------ */

vkc_encoding_vector *vkc_new_encoding(vkc_core *core, const char *name)
{
    // The vector comes zeroed: no codes, no given flags, no glyph names, no flags. A NULL name
    // becomes the empty string.
    vkc_encoding_vector *v =
        (vkc_encoding_vector *) vkc_calloc(core, sizeof *v, "zorv_vkc_new_encoding");
    v->name = enc_strdup(core, name != NULL ? name : "", "zorv_vkc_new_encoding");
    return v;
}

// Frees glyph-name strings only when the vector owns them (VKC_ENCF_OWNNAMES). Otherwise they are
// borrowed from glyph tables and are only forgotten.
static void free_glyphnames(vkc_core *core, vkc_encoding_vector *v)
{
    if (v->flags & VKC_ENCF_OWNNAMES)
        for (int i = 0; i < 256; i++)
            if (v->glyphnames[i] != NULL) vkc_free(core, v->glyphnames[i]);
    // Clears all 256 pointers in either case, so a later fill_glyphnames or parse sees no stale
    // names.
    memset(v->glyphnames, 0, sizeof v->glyphnames);
}

// Releases a heap vector from vkc_new_encoding, including its owned names and the reverse-lookup
// cache; NULL is accepted.
void vkc_cleanup_encoding(vkc_core *core, vkc_encoding_vector *v)
{
    if (v == NULL) return;
    free_glyphnames(core, v);
    if (v->name != NULL) vkc_free(core, v->name);
    if (v->sortedcodes != NULL) vkc_free(core, v->sortedcodes);
    vkc_free(core, v);
}

// Zeroes the vector without freeing anything in it first, so use it only on storage that holds
// nothing to release; the name is copied fresh.
void vkc_init_encoding(vkc_core *core, vkc_encoding_vector *v, const char *name)
{
    memset(v, 0, sizeof *v);
    v->name = enc_strdup(core, name != NULL ? name : "", "zorv_vkc_init_encoding");
}

// Empties a vector for reuse: the name is replaced only when one is given, and codes, given flags,
// names, reverse cache and flags are all reset.
void vkc_refresh_encoding(vkc_core *core, vkc_encoding_vector *v, const char *name)
{
    if (name != NULL) {
        char *n = enc_strdup(core, name, "zorv_vkc_refresh_encoding");
        if (v->name != NULL) vkc_free(core, v->name);
        v->name = n;
    }
    free_glyphnames(core, v);
    memset(v->codes, 0, sizeof v->codes);
    memset(v->given, 0, sizeof v->given);
    if (v->sortedcodes != NULL) vkc_free(core, v->sortedcodes);
    v->sortedcodes = NULL;
    v->sortedcount = 0;
    // Clearing the flags also drops OWNNAMES and GLYPHNAMES; both must be set again by whoever
    // fills the vector.
    v->flags = 0;
}

// Copies codes and marks all 256 bytes as given. The result is a fresh heap vector with the new
// name.
vkc_encoding_vector *vkc_copy_encoding(vkc_core *core, const vkc_encoding_vector *src,
                                       const char *name)
{
    vkc_encoding_vector *v = vkc_new_encoding(core, name);
    memcpy(v->codes, src->codes, sizeof v->codes);
    // Only the pointers are copied and OWNNAMES is not set. When the source owns its names, the
    // copy's names are valid only while the source lives.
    memcpy(v->glyphnames, src->glyphnames, sizeof v->glyphnames);
    memset(v->given, 1, sizeof v->given);
    v->flags = VKC_ENCF_GLYPHNAMES;
    return v;
}

// Returns 1 when every non-zero code of v occurs somewhere in other. A missing code is tolerated
// only when it has no Adobe glyph name or only ".notdef".
int vkc_is_encoding_subset(vkc_core *core, const vkc_encoding_vector *v,
                           const vkc_encoding_vector *other)
{
    (void) core;
    for (int i = 0; i < 256; i++) {
        if (v->codes[i] == 0) continue;
        int found = 0;
        // Plain search over all 256 codes of other for each code of v, at most 65536 comparisons
        // in all.
        for (int j = 0; j < 256 && !found; j++) found = other->codes[j] == v->codes[i];
        if (!found) {
            const char *g = vkc_unicode2adobe(v->codes[i]);
            // One missing code with a real glyph name is enough to answer 0.
            if (g != NULL && strcmp(g, ".notdef") != 0) return 0;
        }
    }
    return 1;
}

/* Builds a built-in or derived vector; NULL when the name has no table. */
static vkc_encoding_vector *build_vector(vkc_core *core, const char *name)
{
    // Unknown names stop here, so vkc_find_encoding only inserts derived names that have a base
    // table.
    const vkc_core_encoding *t = builtin_table(name);
    if (t == NULL) return NULL;
    vkc_encoding_vector *v = vkc_new_encoding(core, name);
    for (int i = 0; i < 256; i++) {
        v->codes[i] = t->codes[i];
        // Names come from vkc_unicode2adobe and are borrowed, which is why the flags set below
        // never include OWNNAMES.
        v->glyphnames[i] = (char *) vkc_unicode2adobe(t->codes[i]);
        // A byte whose value is 0 gets no name, except byte 0 itself, which keeps whatever
        // vkc_unicode2adobe returns for 0.
        if (t->codes[i] == 0 && i != 0) v->glyphnames[i] = NULL;
        v->given[i] = 1;
    }
    // "ascii" keeps the winansi lower half and empties 0x80-0xFF, naming each of those bytes
    // ".notdef".
    if (strcmp(name, "ascii") == 0) {
        for (int i = 0x80; i < 256; i++) {
            v->codes[i] = 0;
            v->glyphnames[i] = (char *) ".notdef";
        }
    } else if (strcmp(name, "iso8859-1") == 0) {
        // "iso8859-1" maps 0x80-0x9F to themselves, so byte 0x85 yields 0x0085 instead of the
        // winansi value.
        for (int i = 0x80; i <= 0x9F; i++) {
            v->codes[i] = (uint16_t) i;
            v->glyphnames[i] = (char *) ".notdef";
        }
    } else if (strcmp(name, "basicebcdic") == 0 || strcmp(name, "basicebcdic_37") == 0) {
        // The basic EBCDIC variants keep only the bytes whose value is at most 0x7F; every other
        // byte has no value.
        for (int i = 0; i < 256; i++)
            if (v->codes[i] > 0x7F) {
                v->codes[i] = 0;
                v->glyphnames[i] = (char *) ".notdef";
            }
    } else if (strcmp(name, "winansi_pdf") == 0) {
        // In "winansi_pdf", these six bytes all take the value 0x2022, and their glyph names are
        // left NULL.
        static const int bullets[] = {0x7F, 0x81, 0x8D, 0x8F, 0x90, 0x9D};
        for (size_t i = 0; i < sizeof bullets / sizeof bullets[0]; i++) {
            v->codes[bullets[i]] = 0x2022;
            v->glyphnames[bullets[i]] = NULL;
        }
    }
    // STDCHARSET comes from the table's own flag, so vectors built from the table flagged 0 never
    // get it.
    v->flags = VKC_ENCF_BUILTIN | VKC_ENCF_GLYPHNAMES | (t->isstd ? VKC_ENCF_STDCHARSET : 0);
    return v;
}

// The names that can be built on demand and pushed as new slots when no slot holds them yet.
static int is_derived_name(const char *name)
{
    return strcmp(name, "ascii") == 0 || strcmp(name, "iso8859-1") == 0 ||
           strcmp(name, "basicebcdic") == 0 || strcmp(name, "basicebcdic_37") == 0;
}

// Aliases applied before any lookup: "host" and "auto" resolve as "iso8859-1", "cp1252" as
// "winansi".
static const char *apply_alias(const char *name)
{
    if (strcmp(name, "host") == 0 || strcmp(name, "auto") == 0) return "iso8859-1";
    if (strcmp(name, "cp1252") == 0) return "winansi";
    return name;
}

// Returns the vector in a slot, or NULL for an out-of-range slot or one holding a multi-byte
// encoding.
vkc_encoding_vector *vkc_get_encoding_vector(vkc_core *core, vkc_encoding slot)
{
    vkc_encodingstack *st = get_stack(core);
    if (slot < 0 || slot >= st->count) return NULL;
    vkc_ence *e = &st->entries[slot];
    // An untouched built-in slot is built now from its keyword name. If build_vector finds no
    // table, the slot stays empty and NULL is returned.
    if (e->vector == NULL && e->mb == NULL && slot < VKC_ENC_BUILTIN_COUNT) {
        e->vector = build_vector(core, vkc_get_fixed_encoding_name(slot));
        e = &core->encstack->entries[slot];
    }
    return e->vector;
}

vkc_encoding vkc_insert_encoding_vector(vkc_core *core, vkc_encoding_vector *vector,
                                        vkc_mb_encoding *encoding)
{
    // A non-NULL vector wins and the multi-byte argument is ignored; otherwise the multi-byte
    // encoding is pushed alone.
    int slot = push_entry(core, vector, vector != NULL ? NULL : encoding);
    // Computes the standard-charset flag right away. This also fills missing glyph names as a side
    // effect.
    if (vector != NULL) vkc_get_encoding_isstdflag(core, slot);
    return slot;
}

// Linear search of the user-added slots for a multi-byte encoding with the given code page; NULL
// when none matches.
vkc_mb_encoding *vkc_get_mb_encoding(vkc_core *core, int codepage)
{
    vkc_encodingstack *st = get_stack(core);
    for (int i = VKC_ENC_BUILTIN_COUNT; i < st->count; i++)
        if (st->entries[i].mb != NULL && st->entries[i].mb->codepage == codepage)
            return st->entries[i].mb;
    return NULL;
}

// Looks a name up without reading files: keywords first, then named slots, then derived names.
// *codepage is cleared first and set only for multi-byte hits.
vkc_encoding vkc_find_encoding(vkc_core *core, const char *name, int *codepage)
{
    vkc_encodingstack *st = get_stack(core);
    if (codepage != NULL) *codepage = 0;
    if (name == NULL) return VKC_ENC_INVALID;
    name = apply_alias(name);

    int code = kw_lookup(name, vkc_encoding_keytable);
    if (code != VKC_NO_KEYCODE) {
        // Negative keyword codes (for instance VKC_ENC_UNICODE) are returned as they are, with no
        // vector behind them.
        if (code < 0) return code;
        // A non-negative keyword is a built-in slot; asking for its vector builds it, and a slot
        // that cannot be built reports VKC_ENC_INVALID.
        return vkc_get_encoding_vector(core, code) != NULL ? code : VKC_ENC_INVALID;
    }
    // Earlier slots win when names repeat. A multi-byte entry matches only when the caller passed
    // a codepage pointer to receive its number.
    for (int i = VKC_ENC_BUILTIN_COUNT; i < st->count; i++) {
        vkc_ence *e = &st->entries[i];
        if (e->vector != NULL && e->vector->name != NULL && strcmp(e->vector->name, name) == 0)
            return i;
        if (e->mb != NULL && codepage != NULL && e->mb->name != NULL && strcmp(e->mb->name, name) == 0) {
            *codepage = e->mb->codepage;
            // Multi-byte encodings are reported as VKC_ENC_UNICODE, with the actual table
            // identified through *codepage.
            return VKC_ENC_UNICODE;
        }
    }
    // Only the four derived names are built here; any other unknown name is left for
    // vkc_insert_encoding.
    if (is_derived_name(name)) {
        vkc_encoding_vector *v = build_vector(core, name);
        if (v != NULL) return vkc_insert_encoding_vector(core, v, NULL);
    }
    return VKC_ENC_INVALID;
}

/* ------------------------------------------------------------------ */
/* numbers in encoding and code-page files                              */
/* ------------------------------------------------------------------ */

static int hexdigit(int c)
{
    // Returns 0-15 for a hexadecimal digit in either case, or -1, which callers treat as a syntax
    // error.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Unsigned hexadecimal number, optional 0x prefix, no sign. */
static int parse_hex(const char *s, long max, long *out)
{
    // The prefix is optional, so "41" and "0x41" both give 65. Nothing after the prefix counts as
    // failure.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    if (*s == 0) return 0;
    long v = 0;
    for (; *s; s++) {
        int d = hexdigit((unsigned char) *s);
        if (d < 0) return 0;
        v = v * 16 + d;
        // The limit is checked after every digit, so the value cannot overflow a long. With max
        // 0xFF, "100" fails on its third digit.
        if (v > max) return 0;
    }
    *out = v;
    return 1;
}

/* A code of an encoding file: decimal 0-255, else hexadecimal (bare, 0x,
 * x, X or <..>); never above 255, which would lie outside the tables. */
static int parse_code(const char *s, int *out)
{
    // A string made only of decimal digits is read as decimal first. "65" gives 65 even though it
    // is also valid hexadecimal.
    long v = 0;
    const char *p = s;
    if (*p >= '0' && *p <= '9') {
        while (*p >= '0' && *p <= '9' && v <= 255) v = v * 10 + (*p++ - '0');
        if (*p == 0 && v <= 255) {
            *out = (int) v;
            return 1;
        }
    }
    // Any other form is tried as hexadecimal. "1A" stops the decimal loop at 'A' and gives 26;
    // "0x41" gives 65.
    size_t n = strlen(s);
    char buf[32];
    // Copies into a local buffer so the closing '>' can be cut; strings of 32 or more characters
    // are rejected outright.
    if (n == 0 || n >= sizeof buf) return 0;
    memcpy(buf, s, n + 1);
    char *h = buf;
    if (h[0] == '<') {
        // "<41>" gives 65. "<>" (n = 2) is rejected, because the brackets must hold at least one
        // digit.
        if (n < 3 || h[n - 1] != '>') return 0;
        h[n - 1] = 0;
        h++;
    } else if (h[0] == 'x' || h[0] == 'X') {
        h++;
    }
    // parse_hex with limit 255 keeps every accepted code inside the 256-entry arrays it will
    // index.
    if (!parse_hex(h, 255, &v)) return 0;
    *out = (int) v;
    return 1;
}

/* Splits a line at white space into at most max fields (in place). */
static int split_fields(char *line, char **fields, int max)
{
    // Fields are cut in place by writing NUL after each one, so the caller passes a writable copy
    // of the line.
    int n = 0;
    char *p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        if (*p == 0) break;
        // When a line has more fields than max, the count max + 1 is returned so the caller can
        // reject it without storing the extra pointer.
        if (n == max) return max + 1;
        fields[n++] = p;
        while (*p && !(*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
        if (*p) *p++ = 0;
    }
    return n;
}

// Records message 1551 with the file path and the offending line, cut to 256 characters.
static void syntax_error(vkc_core *core, const char *path, const char *line)
{
    char buf[260];
    snprintf(buf, sizeof buf, "%.256s", line);
    vkc_set_errmsg(core, 1551, path, buf, NULL, NULL);
}

/* ------------------------------------------------------------------ */
/* encoding files                                                       */
/* ------------------------------------------------------------------ */

/* Reads the lines of a text file found by the file search; returns the
 * line count or -1 with the message recorded. */
static int read_lines(vkc_core *core, const char *name, const char *qualifier, int flags,
                      char *fullname, char ***lines)
{
    // Returns -1 when the search finds no file, leaving the search's own message in place;
    // otherwise the file is closed before returning the line count.
    vkc_file *f = vkc_fsearch_fopen(core, name, fullname, qualifier, 0);
    if (f == NULL) return -1;
    int n = vkc_read_textfile(core, f, flags, lines);
    vkc_fclose(f);
    return n;
}

static vkc_encoding_vector *parse_encoding_file(vkc_core *core, const char *encname,
                                                const char *path, char **lines, int nlines)
{
    // Starts from an all-zero vector, so bytes the file never names keep value 0 and given 0.
    vkc_encoding_vector *v = vkc_new_encoding(core, encname);
    v->flags = VKC_ENCF_FILE | VKC_ENCF_GLYPHNAMES;
    int hexform = -1;
    for (int li = 0; li < nlines; li++) {
        char line[1024], *fld[4];
        snprintf(line, sizeof line, "%s", lines[li]);
        int nf = split_fields(line, fld, 3);
        if (nf == 0) continue;
        // The first non-empty line fixes the format for the whole file. A first field starting
        // with "0x" means "unicode code" lines; anything else means "glyphname code [unicode]"
        // lines.
        if (hexform < 0) {
            hexform = fld[0][0] == '0' && (fld[0][1] == 'x' || fld[0][1] == 'X');
            // In the name form, every name is copied below, so the vector owns its names and frees
            // them on cleanup.
            if (!hexform) v->flags |= VKC_ENCF_OWNNAMES;
        }
        int code;
        long uv = 0;
        // The byte code is always the second field. Hex-form lines need exactly two fields;
        // name-form lines need two or three.
        if (nf < 2 || nf > 3 || !parse_code(fld[1], &code) || (hexform && nf != 2)) {
            syntax_error(core, path, lines[li]);
            vkc_cleanup_encoding(core, v);
            return NULL;
        }
        if (hexform) {
            // Hex form: the first field is the value, at most 0xFFFF. For example, "0x00E9 233"
            // puts 0x00E9 at byte 233.
            if (!parse_hex(fld[0], 0xFFFF, &uv)) {
                syntax_error(core, path, lines[li]);
                vkc_cleanup_encoding(core, v);
                return NULL;
            }
            v->codes[code] = (uint16_t) uv;
            // The name is borrowed from the glyph tables; a value without a known name gets one
            // from vkc_insert_unicode, while value 0 leaves the name NULL.
            const char *g = vkc_unicode2glyphname(core, (int) uv);
            if (g == NULL && uv != 0) g = vkc_insert_unicode(core, (int) uv);
            v->glyphnames[code] = (char *) g;
            v->given[code] = 1;
        } else {
            if (nf == 3) {
                // A third field gives the value explicitly in hexadecimal, so "foo 65 0041" binds
                // the glyph name "foo" to 0x0041.
                if (!parse_hex(fld[2], 0xFFFF, &uv)) {
                    syntax_error(core, path, lines[li]);
                    vkc_cleanup_encoding(core, v);
                    return NULL;
                }
            } else {
                // With two fields, the value comes from the glyph name. A non-positive result from
                // vkc_insert_glyphname leaves the byte at value 0.
                int r = vkc_insert_glyphname(core, fld[0]);
                uv = r > 0 ? r : 0;
            }
            v->codes[code] = (uint16_t) uv;
            // When a byte code appears twice, the later line wins; the earlier owned name is freed
            // first.
            if (v->glyphnames[code] != NULL) vkc_free(core, v->glyphnames[code]);
            v->glyphnames[code] = enc_strdup(core, fld[0], "zorv_vkc_insert_encoding");
            v->given[code] = 1;
        }
    }
    return v;
}

/* Generated encoding of a "U+" name: one or two hexadecimal numbers, each
 * written "U+" followed by digits (no further sign). */
static vkc_encoding_vector *generated_encoding(vkc_core *core, const char *name)
{
    // Parses "U+hhhh" or "U+hhhh U+hhhh" into one or two bases. Anything else, including a third
    // number, yields NULL.
    long nums[2];
    int count = 0;
    const char *p = name;
    while (*p) {
        while (*p == ' ') p++;
        if (*p == 0) break;
        if (*p != 'U' || p[1] != '+' || count == 2) return NULL;
        p += 2;
        long v = 0;
        int digits = 0;
        // A number ends at a blank or at the next 'U', so "U+0020U+0400" parses like "U+0020
        // U+0400"; more than six digits is rejected.
        while (*p && *p != ' ' && *p != 'U') {
            int d = hexdigit((unsigned char) *p);
            if (d < 0 || ++digits > 6) return NULL;
            v = v * 16 + d;
            p++;
        }
        if (digits == 0) return NULL;
        nums[count++] = v;
    }
    if (count == 0) return NULL;
    // The bounds keep every value within 16 bits: 0xFF00 + 255 and 0xFF80 + 127 both reach exactly
    // 0xFFFF.
    if (count == 1 && nums[0] > 0xFF00) return NULL;
    if (count == 2 && (nums[0] > 0xFF80 || nums[1] > 0xFF80)) return NULL;

    vkc_encoding_vector *v = vkc_new_encoding(core, name);
    for (int i = 0; i < 256; i++) {
        // One base covers all 256 bytes, so with "U+0400", byte 0x41 maps to 0x0441. Two bases
        // split at 128, so with "U+0000 U+0400", byte 0x80 maps to 0x0400.
        long u = count == 1 ? nums[0] + i : (i < 128 ? nums[0] + i : nums[1] + (i - 128));
        v->codes[i] = (uint16_t) u;
        const char *g = vkc_unicode2glyphname(core, (int) u);
        // Names are borrowed from the glyph tables, or created for values without one, except
        // value 0.
        if (g == NULL && u != 0) g = vkc_insert_unicode(core, (int) u);
        v->glyphnames[i] = (char *) g;
        v->given[i] = 1;
    }
    v->flags = VKC_ENCF_GENERATED | VKC_ENCF_GLYPHNAMES;
    return v;
}

/* ------------------------------------------------------------------ */
/* multi-byte encodings                                                 */
/* ------------------------------------------------------------------ */

vkc_mb_encoding *vkc_new_mb_encoding(vkc_core *core, const char *name, int codepage)
{
    // Code pages at or above VKC_HOST_CODEPAGE_BASE are host code sets served by iconv and get no
    // tables. The others get a 256-entry lead table and one optional page pointer per lead byte.
    vkc_mb_encoding *e = (vkc_mb_encoding *) vkc_calloc(core, sizeof *e, "zorv_vkc_new_mb_encoding");
    e->codepage = codepage;
    e->name = enc_strdup(core, name != NULL ? name : "", "zorv_vkc_new_mb_encoding");
    if (codepage < VKC_HOST_CODEPAGE_BASE) {
        e->leadtable = (uint16_t *) vkc_calloc(core, 256 * sizeof(uint16_t), "zorv_vkc_new_mb_encoding");
        e->pages = (vkc_mb_page **) vkc_calloc(core, 256 * sizeof(vkc_mb_page *), "zorv_vkc_new_mb_encoding");
    }
    return e;
}

// Frees the tables, closes any open converter and frees the name. This also serves the error path
// of parse_codepage_file, so it must cope with pages never allocated.
void vkc_cleanup_mb_encoding(vkc_core *core, vkc_mb_encoding *e)
{
    if (e == NULL) return;
    if (e->pages != NULL) {
        for (int i = 0; i < 256; i++)
            if (e->pages[i] != NULL) vkc_free(core, e->pages[i]);
        vkc_free(core, e->pages);
    }
    if (e->leadtable != NULL) vkc_free(core, e->leadtable);
    if (e->converter != NULL) iconv_close((iconv_t) e->converter);
    if (e->name != NULL) vkc_free(core, e->name);
    vkc_free(core, e);
}

// Returns the value at *position and moves *position onto the trail byte when the byte is a lead
// byte; the caller's own loop step then skips that trail.
int vkc_get_mb_next_unicode(const vkc_mb_encoding *e, const uint8_t *text, int *position, int length)
{
    int b = text[*position];
    // A host code set has no tables, so every byte gives 0 here; such text is converted through
    // vkc_iconv instead.
    if (e->leadtable == NULL) return 0;
    int v = e->leadtable[b];
    if (v != VKC_MB_LEADBYTE) return v;
    int next = *position + 1;
    // A lead byte as the last byte of the text gives 0, and the position stays on it.
    if (next >= length) return 0;
    *position = next;
    const vkc_mb_page *pg = e->pages[b];
    int t = text[next];
    /* a lead byte without a follow page, or a trail byte below the page's
     * first one, has no value */
    if (pg == NULL || t < pg->first) return 0;
    // Values are stored relative to the page's first trail byte. For example, with first 0x40,
    // trail 0x41 reads values[1].
    return pg->values[t - pg->first];
}

static vkc_mb_encoding *parse_codepage_file(vkc_core *core, const char *name, int codepage,
                                            const char *path, char **lines, int nlines)
{
    // Each line is "code [unicode]" in hexadecimal, both at most 0xFFFF. A missing unicode field
    // stores 0, which conversion treats as "no value".
    vkc_mb_encoding *e = vkc_new_mb_encoding(core, name, codepage);
    int logl = vkc_logg_is_enabled(core, 3, VKC_LC_ENCODING);
    for (int li = 0; li < nlines; li++) {
        char line[1024], *fld[3];
        snprintf(line, sizeof line, "%s", lines[li]);
        int nf = split_fields(line, fld, 2);
        if (nf == 0) continue;
        long code, uv = 0;
        int ok = nf <= 2 && parse_hex(fld[0], 0xFFFF, &code) && (nf < 2 || parse_hex(fld[1], 0xFFFF, &uv));
        // Codes above 0xFF are two-byte: 0x8140 splits into lead 0x81 and trail 0x40.
        if (ok && code > 0xFF) {
            int lead = (int) (code >> 8), trail = (int) (code & 0xFF);
            vkc_mb_page *pg = e->pages[lead];
            if (pg == NULL) {
                pg = (vkc_mb_page *) vkc_calloc(core, sizeof *pg, "zorv_vkc_insert_encoding");
                // A page is created on the first trail byte seen for its lead, and that trail
                // becomes the page's first index. The file must therefore list each lead's lowest
                // trail first.
                pg->first = trail;
                e->pages[lead] = pg;
            }
            /* the page starts at its first trail byte: an earlier one has
             * no place in it */
            if (trail < pg->first)
                ok = 0;
            else {
                // Marks the byte as a lead byte so vkc_get_mb_next_unicode reads a trail after it.
                e->leadtable[lead] = VKC_MB_LEADBYTE;
                pg->values[trail - pg->first] = (uint16_t) uv;
            }
        } else if (ok) {
            // Codes up to 0xFF are single bytes and store their value directly in the lead table.
            e->leadtable[code] = (uint16_t) uv;
        }
        // Any bad line discards the whole table and records message 1551 for that line, so a
        // partly read code page is never pushed.
        if (!ok) {
            syntax_error(core, path, lines[li]);
            vkc_cleanup_mb_encoding(core, e);
            return NULL;
        }
        // At log level 3, prints each accepted line as code and value, numbered from 1.
        if (logl) vkc_logg(core, "\t\tline %03d: code=%04X -> U+%04X\n", li + 1, (int) code, (int) uv);
    }
    return e;
}

/* ------------------------------------------------------------------ */
/* loading                                                              */
/* ------------------------------------------------------------------ */

static int append_vector(vkc_core *core, vkc_encoding_vector *v, int log)
{
    // Shared tail of the file and generated paths: push, compute the standard-charset flag, and
    // log the table when logging is on.
    int slot = push_entry(core, v, NULL);
    vkc_get_encoding_isstdflag(core, slot);
    if (log) vkc_encoding_logg_protocol(core, v);
    return slot;
}

/* "cp932": more than two characters, not itself an integer, the rest after
 * two characters an integer. */
static int codepage_number(const char *name)
{
    // Accepts names of 3 to 12 characters that are not all digits, whose characters from the third
    // on are all digits. "cp932" gives 932, "12345" gives 0, and "cp9x" gives 0.
    size_t n = strlen(name);
    if (n <= 2 || n > 12) return 0;
    int allnum = 1;
    for (size_t i = 0; i < n; i++) allnum &= name[i] >= '0' && name[i] <= '9';
    if (allnum) return 0;
    long v = 0;
    for (size_t i = 2; i < n; i++) {
        if (name[i] < '0' || name[i] > '9') return 0;
        v = v * 10 + (name[i] - '0');
    }
    // Zero and numbers from VKC_HOST_CODEPAGE_BASE upward are refused, which keeps file code pages
    // apart from host code-set numbers.
    return v > 0 && v < VKC_HOST_CODEPAGE_BASE ? (int) v : 0;
}

static vkc_encoding try_host_codeset(vkc_core *core, const char *name, int *codepage)
{
    vkc_encodingstack *st = get_stack(core);
    vkc_logg_cond(core, 1, VKC_LC_ENCODING, "\tTry to open iconv for \"%s\"\n", name);
    // Tries a UTF-16 target first, then UCS-2. When neither converter opens for the name, the name
    // is not a host code set.
    iconv_t cd = iconv_open("UTF-16", name);
    if (cd == (iconv_t) -1) cd = iconv_open("UCS-2", name);
    if (cd == (iconv_t) -1) {
        vkc_logg_cond(core, 3, VKC_LC_ENCODING, "\ticonv \"%s\" codeset not available\n", name);
        return VKC_ENC_INVALID;
    }
    // Code page = base + the slot about to be pushed, so each host code set gets its own number.
    // For example, slot 14 gets base + 14.
    int cp = VKC_HOST_CODEPAGE_BASE + st->count;
    vkc_mb_encoding *e = NULL;
    // If the allocation throws, the open converter is closed before the exception moves on, so the
    // handle does not leak.
    VKC_TRY(core) { e = vkc_new_mb_encoding(core, name, cp); }
    if (VKC_CATCH(core)) {
        iconv_close(cd);
        vkc_rethrow(core);
    }
    e->converter = (void *) cd;
    vkc_logg_cond(core, 3, VKC_LC_ENCODING, "\tsuccessfully opened (codepage=%d)\n", cp);
    // The entry owns the converter from here; vkc_cleanup_mb_encoding closes it.
    push_entry(core, NULL, e);
    if (codepage != NULL) *codepage = cp;
    return VKC_ENC_UNICODE;
}

// Loads an encoding not yet on the stack. Returns a new slot, or VKC_ENC_UNICODE with *codepage
// set, or VKC_ENC_INVALID with a message recorded and rethrown when raise is set.
vkc_encoding vkc_insert_encoding(vkc_core *core, const char *name, int *codepage, int raise)
{
    char fullname[VKC_FILENAME_MAX + 8];
    char **lines = NULL;
    int dummy = 0;
    if (codepage == NULL) codepage = &dummy;
    *codepage = 0;
    if (name == NULL) name = "";
    name = apply_alias(name);
    get_stack(core);
    // Starts with a clear message. Each later step tests vkc_get_errnum to tell whether an earlier
    // step failed with a real error.
    vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);

    /* 1: Encoding resource */
    const char *res = vkc_find_resource(core, VKC_RES_ENCODING, name);
    vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
    // Remembers whether an encoding resource exists. If it does, the host converter is never
    // tried, even when the resource file cannot be used.
    int hadres = res != NULL;
    if (res != NULL) {
        fullname[0] = 0;
        // Backslashes are substituted while reading (VKC_TEXT_SUBST_BACKSLASH). An empty file (n =
        // 0) yields no vector but leaves no error, so the later steps still run.
        int n = read_lines(core, res, "encoding ", VKC_TEXT_SUBST_BACKSLASH, fullname, &lines);
        if (n >= 0) {
            vkc_logg_cond(core, 1, VKC_LC_ENCODING, "\tRead encoding file \"%s\"\n", fullname);
            vkc_encoding_vector *v = NULL;
            if (n > 0) v = parse_encoding_file(core, name, fullname, lines, n);
            vkc_cleanup_stringlist(core, lines);
            if (v != NULL) return append_vector(core, v, 1);
        }
    }

    /* 2: generated "U+" encoding */
    if (vkc_get_errnum(core) == 0 && strncmp(name, "U+", 2) == 0) {
        vkc_encoding_vector *v = generated_encoding(core, name);
        if (v != NULL) return append_vector(core, v, 1);
    }

    // The reserved name "__temp__enc__" yields an empty vector flagged VKC_ENCF_TEMP. It is pushed
    // without the standard-charset check.
    if (strcmp(name, "__temp__enc__") == 0) {
        if (vkc_get_errnum(core) != 0) {
            if (raise) vkc_rethrow(core);
            return VKC_ENC_INVALID;
        }
        vkc_encoding_vector *v = vkc_new_encoding(core, name);
        v->flags = VKC_ENCF_TEMP;
        return push_entry(core, v, NULL);
    }

    /* 3: code-page file */
    int cpn = vkc_get_errnum(core) == 0 ? codepage_number(name) : 0;
    if (cpn > 0) {
        char fname[64];
        snprintf(fname, sizeof fname, "%s.txt", name);
        fullname[0] = 0;
        int n = read_lines(core, fname, "double-byte encoding ", 0, fullname, &lines);
        if (n > 0) {
            vkc_logg_cond(core, 1, VKC_LC_ENCODING, "\tEncoding \"%s\"\n", name);
            vkc_logg_cond(core, 1, VKC_LC_ENCODING, "\tRead multibyte-encoding file \"%s\"\n", fullname);
            vkc_mb_encoding *e = parse_codepage_file(core, name, cpn, fullname, lines, n);
            vkc_cleanup_stringlist(core, lines);
            if (e != NULL) {
                push_entry(core, NULL, e);
                *codepage = cpn;
                return VKC_ENC_UNICODE;
            }
        } else {
            // An empty file still owns its line list. A missing or empty file clears the message
            // unless it is a syntax error (1551), which is kept.
            if (n == 0) vkc_cleanup_stringlist(core, lines);
            /* a missing code-page file is not an error by itself */
            if (vkc_get_errnum(core) != 1551) vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        }
    }

    /* 4: host code set of the C library's converter */
    if (!hadres && *name != 0) {
        int errnum = vkc_get_errnum(core);
        vkc_encoding r = try_host_codeset(core, name, codepage);
        if (r != VKC_ENC_INVALID) {
            // A success clears the message only when none was recorded before, so an earlier
            // code-page error stays visible.
            if (errnum == 0) vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
            return r;
        }
    }

    // Message 1552 is the fallback; any more specific message recorded by an earlier step is kept.
    if (vkc_get_errnum(core) == 0) vkc_set_errmsg(core, 1552, name, NULL, NULL, NULL);
    if (raise) vkc_rethrow(core);
    return VKC_ENC_INVALID;
}

// Find first, load second. Loading never raises by itself; raise is honoured here once both have
// failed.
vkc_encoding vkc_get_encoding(vkc_core *core, const char *name, int *codepage, int raise)
{
    int dummy = 0;
    if (codepage == NULL) codepage = &dummy;
    *codepage = 0;
    vkc_encoding e = vkc_find_encoding(core, name, codepage);
    if (e == VKC_ENC_INVALID) {
        e = vkc_insert_encoding(core, name, codepage, 0);
        if (e == VKC_ENC_INVALID && raise) vkc_rethrow(core);
    }
    return e;
}

// Returns a printable name for a slot or code page; the result is never NULL.
const char *vkc_get_user_encoding(vkc_core *core, vkc_encoding slot, int codepage)
{
    const char *r = NULL;
    // A slot of -VKC_HOST_CODEPAGE_BASE or below carries a negated code page, which replaces the
    // codepage argument.
    if (slot < -(VKC_HOST_CODEPAGE_BASE - 1)) codepage = -slot;
    if (codepage > 0) {
        vkc_mb_encoding *e = vkc_get_mb_encoding(core, codepage);
        if (e != NULL) return e->name;
        // A code page with no loaded encoding is shown as "cp<number>", built in temporary memory.
        char *buf = (char *) vkc_malloc_tmp(core, 16, NULL, NULL, "zorv_vkc_get_user_encoding");
        snprintf(buf, 16, "cp%d", codepage);
        return buf;
    }
    vkc_encodingstack *st = get_stack(core);
    if (slot < 0 || slot >= st->count) {
        // A slot outside the stack is looked up among the keywords, which yields "" (never NULL)
        // for unknown codes.
        r = vkc_get_fixed_encoding_name(slot);
    } else {
        // Asking for the vector of a built-in slot builds it as a side effect; multi-byte slots
        // fall back to their own name.
        vkc_encoding_vector *v = vkc_get_encoding_vector(core, slot);
        if (v != NULL)
            r = v->name;
        else if (core->encstack->entries[slot].mb != NULL)
            r = core->encstack->entries[slot].mb->name;
    }
    return r != NULL ? r : "(unknown)";
}

/* ------------------------------------------------------------------ */
/* reverse lookup, glyph names, flags                                   */
/* ------------------------------------------------------------------ */

static void build_sorted(vkc_core *core, vkc_encoding_vector *v)
{
    // Builds the reverse index: the byte codes with non-zero values, sorted by value. Byte 0 is
    // stored at index 0 and never searched.
    uint8_t *s = (uint8_t *) vkc_malloc(core, 256, "zorv_vkc_get_encoding_bytecode");
    int n = 0;
    s[n++] = 0;
    for (int c = 1; c < 256; c++)
        if (v->codes[c] != 0) s[n++] = (uint8_t) c;
    /* insertion sort by value, stable: the smallest code wins on ties */
    for (int i = 2; i < n; i++) {
        uint8_t c = s[i];
        int j = i - 1;
        // The strict comparison never moves a byte past an equal value. If bytes 0x41 and 0x61
        // shared a value, 0x41 would stay first.
        while (j >= 1 && v->codes[s[j]] > v->codes[c]) {
            s[j + 1] = s[j];
            j--;
        }
        s[j + 1] = c;
    }
    v->sortedcodes = s;
    v->sortedcount = n;
}

// Returns the byte that carries the given value, or -1. The cached index must be dropped whenever
// codes change, as vkc_refresh_encoding and vkc_set_encoding_ctrlchars do.
int vkc_get_encoding_bytecode(vkc_core *core, vkc_encoding_vector *v, int unicode)
{
    if (v == NULL) return -1;
    // Fast path: a value below 0x100 that sits at its own byte needs no search.
    if (unicode > 0 && unicode <= 0xFF && v->codes[unicode] == unicode) return unicode;
    // Value 0 marks "no value" everywhere, so it never maps back to a byte.
    if (unicode == 0) return -1;
    if (v->sortedcodes == NULL) build_sorted(core, v);
    int lo = 1, hi = v->sortedcount - 1;
    // Lower-bound binary search over indices 1 to count-1. lo ends at the first entry whose value
    // is at least the target, so the smallest byte wins among duplicates.
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int val = v->codes[v->sortedcodes[mid]];
        if (val < unicode)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    if (lo < v->sortedcount && v->codes[v->sortedcodes[lo]] == unicode) return v->sortedcodes[lo];
    return -1;
}

// Maps a byte of source to the byte of target carrying the same value. Out-of-range codes, a NULL
// source and values target lacks all give 0.
int vkc_transform_bytecode(vkc_core *core, vkc_encoding_vector *target, vkc_encoding_vector *source,
                           int code)
{
    if (code < 0 || code > 255 || source == NULL) return 0;
    int c = vkc_get_encoding_bytecode(core, target, source->codes[code]);
    return c < 0 ? 0 : c;
}

// Runs once per vector, guarded by VKC_ENCF_GLYPHNAMES. It fills only missing names, and only for
// bytes with a value.
static void fill_glyphnames(vkc_core *core, vkc_encoding_vector *v)
{
    if (v->flags & VKC_ENCF_GLYPHNAMES) return;
    for (int i = 0; i < 256; i++)
        if (v->glyphnames[i] == NULL && v->codes[i] != 0)
            v->glyphnames[i] = (char *) vkc_unicode2glyphname(core, v->codes[i]);
    v->flags |= VKC_ENCF_GLYPHNAMES;
}

// Does nothing for slots without a vector, such as multi-byte entries.
void vkc_set_encoding_glyphnames(vkc_core *core, vkc_encoding slot)
{
    vkc_encoding_vector *v = vkc_get_encoding_vector(core, slot);
    if (v != NULL) fill_glyphnames(core, v);
}

// Built-in tables report their fixed flag. Other vectors count as standard only when every named
// byte carries a standard character name.
int vkc_get_encoding_isstdflag(vkc_core *core, vkc_encoding slot)
{
    vkc_encoding_vector *v = vkc_get_encoding_vector(core, slot);
    if (v == NULL) return 0;
    if (v->flags & VKC_ENCF_BUILTIN) return (v->flags & VKC_ENCF_STDCHARSET) != 0;
    // Names are filled first, so a vector read from a hexadecimal file or built by code is judged
    // by its names too.
    fill_glyphnames(core, v);
    int all = 1;
    for (int i = 0; i < 256 && all; i++)
        if (v->glyphnames[i] != NULL && !vkc_is_std_charname(v->glyphnames[i])) all = 0;
    if (all)
        v->flags |= VKC_ENCF_STDCHARSET;
    else
        v->flags &= ~(uint64_t) VKC_ENCF_STDCHARSET;
    return all;
}

// Makes bytes 1-32 map to themselves where they have no value, so byte 9 with value 0 becomes 9.
void vkc_set_encoding_ctrlchars(vkc_core *core, vkc_encoding slot)
{
    vkc_encoding_vector *v = vkc_get_encoding_vector(core, slot);
    if (v == NULL) return;
    for (int c = 1; c <= 32; c++) {
        int u = v->codes[c];
        if (u == 0 || ((v->flags & VKC_ENCF_PUACTRL) && u >= 0xF001 && u <= 0xF020))
            v->codes[c] = (uint16_t) c;
    }
    // The codes changed, so the reverse index is dropped and rebuilt on the next lookup.
    if (v->sortedcodes != NULL) {
        vkc_free(core, v->sortedcodes);
        v->sortedcodes = NULL;
    }
    vkc_encoding_logg_protocol(core, v);
}

// Logs a vector's byte/value/name table at level 2. Since it calls fill_glyphnames, enabling this
// log also fills names in the vector.
void vkc_encoding_logg_protocol(vkc_core *core, vkc_encoding_vector *v)
{
    if (v == NULL || !vkc_logg_is_enabled(core, 2, VKC_LC_ENCODING)) return;
    fill_glyphnames(core, v);
    vkc_logg(core, "\n\t\tEncoding name: \"%s\"\n\t\tCode  Unicode  Name\n", v->name);
    for (int i = 0; i < 256; i++) {
        // Bytes without a value are left out of the listing.
        if (v->codes[i] == 0) continue;
        vkc_logg(core, "\t\t%4d   U+%04X  \"%s\"", i, v->codes[i],
                 v->glyphnames[i] != NULL ? v->glyphnames[i] : "");
        vkc_logg(core, "\n");
    }
}

/* ------------------------------------------------------------------ */
/* 8-bit and multi-byte text to UTF-16                                  */
/* ------------------------------------------------------------------ */

static int store_output(vkc_core *core, const char *data, int len, char **output,
                        int *output_length, int flags)
{
    // A non-zero *output_length means the caller supplied *output with that many bytes. The data
    // must fit, else message 1934 reports the size and nothing is copied.
    if (*output_length != 0) {
        if (len > *output_length) {
            char buf[32];
            snprintf(buf, sizeof buf, "%d", *output_length);
            vkc_set_errmsg(core, 1934, buf, NULL, NULL, NULL);
            return 0;
        }
        memcpy(*output, data, (size_t) len);
    } else {
        // Otherwise a fresh buffer gets two extra zero bytes, so the UTF-16 result ends in a full
        // NUL unit; a caller-supplied buffer gets no terminator.
        size_t n = (size_t) len + 2;
        char *o = (char *) ((flags & VKC_CONV_TMPMEM)
                                ? vkc_malloc_tmp(core, n, NULL, NULL, "zorv_vkc_convert_byte_string")
                                : vkc_malloc(core, n, "zorv_vkc_convert_byte_string"));
        memcpy(o, data, (size_t) len);
        o[len] = o[len + 1] = 0;
        *output = o;
    }
    *output_length = len;
    return 1;
}

/* Normalises the converter's UTF-16 into host order without a mark. */
static int normalise_utf16(char *buf, int len)
{
    // Used only on iconv output, which may begin with a byte-order mark. Returns the new length in
    // bytes.
    unsigned char *b = (unsigned char *) buf;
    // An FF FE mark is dropped and the data kept as it is, so FF FE 41 00 becomes 41 00.
    if (len >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        memmove(buf, buf + 2, (size_t) (len - 2));
        return len - 2;
    }
    // An FE FF mark is dropped and each byte pair swapped, so FE FF 00 41 becomes 41 00. Data
    // without a mark is returned unchanged.
    if (len >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        memmove(buf, buf + 2, (size_t) (len - 2));
        len -= 2;
        for (int i = 0; i + 1 < len; i += 2) {
            char c = buf[i];
            buf[i] = buf[i + 1];
            buf[i + 1] = c;
        }
    }
    return len;
}

// Converts 8-bit or multi-byte text to UTF-16 in host order. A non-zero *codepage selects a
// multi-byte encoding directly; otherwise name is resolved and *codepage receives any code page
// found.
int vkc_convert_byte_string(vkc_core *core, const char *name, int *codepage,
                            vkc_char_callback *callbacks, const char *text, int length,
                            char **output, int *output_length, int flags)
{
    int dummy = 0;
    if (codepage == NULL) codepage = &dummy;
    if (text == NULL) return 0;
    // A length of 0 means the text is NUL-terminated; a negative length converts nothing and
    // returns 0.
    if (length == 0) length = (int) strlen(text);
    if (length <= 0) return 0;
    // Password conversions, or any time vkc_text_is_secret is true, hide byte values in error
    // messages; password text is also kept out of the log.
    int secret = (flags & VKC_CONV_PASSWORD) || vkc_text_is_secret();
    int logc = !(flags & VKC_CONV_PASSWORD) && vkc_logg_is_enabled(core, 3, VKC_LC_CONVERT);

    vkc_encoding_vector *vec = NULL;
    vkc_mb_encoding *mb = NULL;
    if (*codepage == 0) {
        vkc_encoding e = vkc_find_encoding(core, name, codepage);
        if (e == VKC_ENC_INVALID) e = vkc_insert_encoding(core, name, codepage, 0);
        // A keyword such as "unicode" that carries no code page cannot convert bytes. It reports
        // 1566, as does a name that left no other message.
        if (e < 0 && *codepage == 0) {
            if (vkc_get_errnum(core) == 0 || e != VKC_ENC_INVALID)
                vkc_set_errmsg(core, 1566, name != NULL ? name : "", NULL, NULL, NULL);
            return 0;
        }
        if (e >= 0) vec = vkc_get_encoding_vector(core, e);
    }
    // Reached both with a caller-given code page and with one just set by the lookup above.
    if (*codepage != 0) {
        if (logc)
            vkc_logg(core, "\t\t\tconverting according codepage \"%s\"\n",
                     vkc_get_user_encoding(core, 0, *codepage));
        mb = vkc_get_mb_encoding(core, *codepage);
        if (mb == NULL) {
            char buf[32];
            snprintf(buf, sizeof buf, "%d", *codepage);
            vkc_set_errmsg(core, 1553, buf, NULL, NULL, NULL);
            return 0;
        }
        // Host code sets skip the tables entirely: iconv converts, and its output is stripped of
        // the byte-order mark before storing.
        if (*codepage >= VKC_HOST_CODEPAGE_BASE) {
            if (logc) vkc_logg(core, "\t\t\t... by iconv\n");
            char *out = NULL;
            int outlen = 0;
            if (!vkc_iconv(core, mb, text, length, &out, &outlen, 0)) return 0;
            outlen = normalise_utf16(out, outlen);
            int ok = store_output(core, out, outlen, output, output_length, flags);
            vkc_free(core, out);
            return ok;
        }
    }
    // A slot without a vector, for example an empty built-in or a temporary encoding, cannot
    // convert.
    if (vec == NULL && mb == NULL) {
        vkc_set_errmsg(core, 1566, name != NULL ? name : "", NULL, NULL, NULL);
        return 0;
    }

    /* at most one unit per byte */
    uint16_t *units = (uint16_t *) vkc_malloc_tmp(core, (size_t) length * 2 + 2, NULL, NULL,
                                                  "zorv_vkc_convert_byte_string");
    const uint8_t *t = (const uint8_t *) text;
    int n = 0;
    for (int i = 0; i < length; i++) {
        int v;
        int start = i;
        // A multi-byte pair advances i onto its trail byte, so it yields one unit for two bytes;
        // start keeps the first byte for error messages.
        if (mb != NULL)
            v = vkc_get_mb_next_unicode(mb, t, &i, length);
        else
            v = vec->codes[t[i]];
        // Value 0 means the byte has no character. The policy decides: replace and count, fail, or
        // store the 0 unchanged.
        if (v == 0) {
            int pol = callbacks != NULL ? callbacks->policy : 0;
            if (pol == VKC_POLICY_REPLACE) {
                callbacks->replaced++;
                v = callbacks->replacement;
            } else if (pol == VKC_POLICY_ERROR) {
                char buf[32];
                if (mb != NULL) {
                    snprintf(buf, sizeof buf, "cp%d", *codepage);
                    vkc_set_errmsg(core, 1506, buf, NULL, NULL, NULL);
                } else {
                    // The error shows the byte as "xHH", for example "x81", or "****" when the
                    // text is secret. Multi-byte failures name only the code page.
                    if (secret)
                        snprintf(buf, sizeof buf, "****");
                    else
                        snprintf(buf, sizeof buf, "x%02X", t[start]);
                    vkc_set_errmsg(core, 1556, buf, vec->name, NULL, NULL);
                }
                vkc_free_tmp(core, units);
                return 0;
            }
        }
        units[n++] = (uint16_t) v;
    }
    // Output length is in bytes, two per unit, so three input bytes give six bytes.
    int ok = store_output(core, (const char *) units, n * 2, output, output_length, flags);
    vkc_free_tmp(core, units);
    return ok;
}

/* ------------------------------------------------------------------ */
/* the C library's converter                                            */
/* ------------------------------------------------------------------ */

int vkc_iconv(vkc_core *core, vkc_mb_encoding *e, const char *input, int length, char **output,
              int *outlength, int flags)
{
    // Runs the entry's converter on the whole input. *outlength on entry is a byte limit, 0
    // meaning none, and on success receives the byte count produced.
    iconv_t cd = (iconv_t) e->converter;
    int limit = *outlength;
    if (length < 0) length = 0;
    // Rejects lengths whose buffer size would overflow size_t, raising 1502 before anything is
    // allocated.
    if ((size_t) length > (SIZE_MAX - 8) / 4) vkc_error(core, 1502, NULL, NULL, NULL, NULL);
    // Allows four output bytes per input byte plus four for a byte-order mark; running out still
    // ends in E2BIG and message 1502.
    size_t cap = (size_t) length * 4 + 4;
    // The input is copied because iconv advances a non-const pointer; the copy is freed on every
    // path below.
    char *in = (char *) vkc_malloc(core, (size_t) length + 1, "zorv_vkc_iconv");
    memcpy(in, input, (size_t) length);
    char *out = NULL;
    VKC_TRY(core)
    {
        // The buffer comes zeroed with four spare bytes, so the output is followed by zero bytes
        // even when it fills cap.
        out = (char *) ((flags & VKC_CONV_TMPMEM) ? vkc_calloc_tmp(core, cap + 4, NULL, NULL, "zorv_vkc_iconv")
                                                  : vkc_calloc(core, cap + 4, "zorv_vkc_iconv"));
    }
    // If the allocation throws, the input copy is freed before the exception moves on.
    if (VKC_CATCH(core)) {
        vkc_free(core, in);
        vkc_rethrow(core);
    }

    /* A converter keeps shift state between calls: start from the initial
     * state and let it write its closing shift sequence at the end. */
    iconv(cd, NULL, NULL, NULL, NULL);
    char *ip = in, *op = out;
    size_t ileft = (size_t) length, oleft = cap;
    size_t r = iconv(cd, &ip, &ileft, &op, &oleft);
    int err = r == (size_t) -1 ? errno : 0;
    // The flush call runs only after a clean conversion; its failure is reported like a conversion
    // error.
    if (err == 0 && iconv(cd, NULL, NULL, &op, &oleft) == (size_t) -1) err = errno;
    iconv(cd, NULL, NULL, NULL, NULL);

    if (err != 0) {
        if (err == E2BIG) {
            vkc_set_errmsg(core, 1502, NULL, NULL, NULL, NULL);
        } else {
            char seq[32], pos[32];
            // Shows at most three bytes from the failure point: with 10 bytes left, three are
            // shown; with 2 left, both. The offset counts from the start of the input.
            int rest = (int) ileft, show = rest < 4 ? rest : 3;
            size_t k = 0;
            if ((flags & VKC_CONV_PASSWORD) || vkc_text_is_secret()) {
                snprintf(seq, sizeof seq, "****");
            } else {
                seq[0] = 0;
                for (int i = 0; i < show; i++)
                    k += (size_t) snprintf(seq + k, sizeof seq - k, "\\x%02X", (unsigned char) ip[i]);
            }
            snprintf(pos, sizeof pos, "%d", (int) (ip - in));
            vkc_set_errmsg(core, 1513, seq, pos, e->name, NULL);
        }
        if (flags & VKC_CONV_TMPMEM)
            vkc_free_tmp(core, out);
        else
            vkc_free(core, out);
        vkc_free(core, in);
        *output = NULL;
        return 0;
    }
    vkc_free(core, in);
    int produced = (int) (cap - oleft);
    // The limit is checked after converting. Output larger than the limit is discarded with
    // message 1934 and *output set to NULL.
    if (limit > 0 && limit < produced) {
        char buf[32];
        snprintf(buf, sizeof buf, "%d", limit);
        vkc_set_errmsg(core, 1934, buf, NULL, NULL, NULL);
        if (flags & VKC_CONV_TMPMEM)
            vkc_free_tmp(core, out);
        else
            vkc_free(core, out);
        *output = NULL;
        return 0;
    }
    *output = out;
    *outlength = produced;
    return 1;
}

/* Runs the converter and closes it in every case; kept apart so that no
 * argument of the caller lives across the try level. */
static int iconv_once(vkc_core *core, vkc_mb_encoding *tmp, const char *utf8, int length,
                      char **out, int *outlen)
{
    // ok is volatile so that the value assigned inside the try level remains reliable after it.
    volatile int ok = 0;
    VKC_TRY(core) { ok = vkc_iconv(core, tmp, utf8, length, out, outlen, 0); }
    if (VKC_CATCH(core)) {
        iconv_close((iconv_t) tmp->converter);
        vkc_rethrow(core);
    }
    iconv_close((iconv_t) tmp->converter);
    return ok;
}

// Converts UTF-8 to any code set iconv knows and returns a heap buffer, or NULL. A length of 0 or
// less means the text is NUL-terminated.
char *vkc_convert_utf8_to_codeset(vkc_core *core, const char *codeset, const char *utf8, int length,
                                  int *outlength)
{
    int dummy = 0;
    if (outlength == NULL) outlength = &dummy;
    *outlength = 0;
    if (length <= 0) length = (int) strlen(utf8);
    vkc_logg_cond(core, 1, VKC_LC_CONVERT, "\tTry to open iconv for \"%s\"\n", codeset);
    iconv_t cd = iconv_open(codeset, "UTF-8");
    // A code set that iconv cannot open returns NULL without recording any message.
    if (cd == (iconv_t) -1) return NULL;
    vkc_logg_cond(core, 3, VKC_LC_CONVERT, "\t\tsuccessful opened\n");
    if (vkc_logg_is_enabled(core, 3, VKC_LC_CONVERT))
        vkc_logg_hexdump(core, "instring", "\t\t", utf8, (size_t) length);

    // A stack-only encoding record wraps the converter for vkc_iconv. The name is borrowed from
    // the argument, and iconv_once closes the converter.
    vkc_mb_encoding tmp;
    memset(&tmp, 0, sizeof tmp);
    tmp.codepage = VKC_HOST_CODEPAGE_BASE;
    tmp.name = (char *) codeset;
    tmp.converter = (void *) cd;
    char *out = NULL;
    int outlen = 0;
    int ok = iconv_once(core, &tmp, utf8, length, &out, &outlen);
    if (!ok) {
        // A failed conversion is passed on as a warning with code -1, and the caller just gets
        // NULL.
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        return NULL;
    }
    *outlength = outlen;
    return out;
}

// Turns a UTF-8 file name into the bytes of a chosen encoding. handling is a slot, or a negated
// host code page; NULL means no conversion was possible.
char *vkc_convert_host_filename(vkc_core *core, const char *utf8name, int handling)
{
    if (utf8name == NULL) return NULL;
    // Negated code pages go through iconv under the code set's name.
    if (handling < -(VKC_HOST_CODEPAGE_BASE - 1)) {
        vkc_mb_encoding *e = vkc_get_mb_encoding(core, -handling);
        if (e == NULL) return NULL;
        int len = 0;
        char *r = vkc_convert_utf8_to_codeset(core, e->name, utf8name, 0, &len);
        // Output with an embedded NUL is rejected: a name whose strlen differs from the length
        // produced cannot be passed to the host as a string.
        if (r != NULL && (int) strlen(r) != len) {
            /* a code set whose bytes contain NUL cannot name a host file */
            vkc_free(core, r);
            return NULL;
        }
        return r;
    }
    // Negative handling values that are not code pages (keyword codes) have no vector to convert
    // with.
    if (handling < 0) return NULL;
    vkc_encoding_vector *v = vkc_get_encoding_vector(core, handling);
    if (v == NULL) return NULL;
    int fmt = VKC_TF_BYTES;
    char *out = NULL;
    int len = 0;
    vkc_convert_string(core, VKC_TF_UTF8, 0, NULL, NULL, utf8name, (int) strlen(utf8name), &fmt, v,
                       &out, &len, VKC_CONV_TRY8BIT | VKC_CONV_NOBOM | VKC_CONV_NAME, 1);
    // The result must still be bytes and contain no NUL; otherwise warning 1051 names the file and
    // the encoding.
    if (fmt != VKC_TF_BYTES || (int) strlen(out) != len) {
        /* a character the encoding lacks: the UTF-8 name is used */
        vkc_warning(core, 1051, utf8name, v->name, NULL, NULL);
        vkc_free(core, out);
        return NULL;
    }
    return out;
}

/* ------------------------------------------------------------------ */
/* the locale's code set                                                */
/* ------------------------------------------------------------------ */

#define CODESET_MAX 63
// Longest part allowed after "iso8859"; with the 8-character "iso8859-" prefix, the normalised
// name stays within CODESET_MAX.
#define ISOREST_MAX 15

// Compares s with p ignoring case in s only, so p must be written in lower case; s may be longer
// than p.
static int ci_prefix(const char *s, const char *p)
{
    for (; *p; s++, p++) {
        int a = (unsigned char) *s, b = (unsigned char) *p;
        if (a >= 'A' && a <= 'Z') a += 32;
        if (a != b) return 0;
    }
    return 1;
}

// Whole-string version of ci_prefix: the prefix must match and the lengths must agree.
static int ci_equal(const char *s, const char *p)
{
    return ci_prefix(s, p) && strlen(s) == strlen(p);
}

/* Parses a locale name into the code set; 0 when the code set does not fit
 * its buffer (no real code set is that long). */
static int parse_locale(const char *value, char *codeset, char *normalised)
{
    // A locale without a dot has no code set and is taken as "iso8859-1".
    const char *dot = strchr(value, '.');
    if (dot == NULL) {
        snprintf(codeset, CODESET_MAX + 1, "iso8859-1");
        snprintf(normalised, CODESET_MAX + 1, "iso8859-1");
        return 1;
    }
    const char *s = dot + 1;
    // The code set ends at '@' or a further dot, so "de_DE.UTF-8@euro" yields "UTF-8".
    size_t n = strcspn(s, "@.");
    if (n > CODESET_MAX) return 0;
    memcpy(codeset, s, n);
    codeset[n] = 0;
    // Both spellings of UTF-8, in any case, normalise to the keyword "unicode".
    if (ci_equal(codeset, "utf8") || ci_equal(codeset, "utf-8")) {
        snprintf(normalised, CODESET_MAX + 1, "unicode");
    } else if (ci_prefix(codeset, "iso")) {
        const char *r = codeset + 3;
        if (*r == '-') r++;
        // "ISO-8859-15", "iso8859-15" and "ISO8859_15"-style names all start the same way; the
        // first two normalise to "iso8859-15", and the third keeps "_15" as its rest.
        if (ci_prefix(r, "8859")) {
            r += 4;
            if (*r == '-') r++;
            if (strlen(r) > ISOREST_MAX) return 0;
            snprintf(normalised, CODESET_MAX + 1, "iso8859-%s", r);
        } else {
            // An "iso" name not followed by 8859 is kept exactly as written, case included.
            snprintf(normalised, CODESET_MAX + 1, "%s", codeset);
        }
    } else {
        // Every other code set is lowercased. The loop runs to n inclusive so that the terminating
        // NUL is copied too; "eucJP" becomes "eucjp".
        for (size_t i = 0; i <= n; i++) {
            int c = (unsigned char) codeset[i];
            normalised[i] = (char) (c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
    }
    return 1;
}

// The two names meaning the portable locale; matching is case-sensitive.
static int is_c_locale(const char *v)
{
    return strcmp(v, "C") == 0 || strcmp(v, "POSIX") == 0;
}

// Chooses the 8-bit encoding or code page for host file names from the locale: the current
// LC_CTYPE first, then LC_ALL, LC_CTYPE and LANG in that order.
vkc_encoding vkc_find_lang_encoding(vkc_core *core, int *codepage)
{
    static const char *const vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    char codeset[CODESET_MAX + 1], normalised[CODESET_MAX + 1];
    const char *origin = NULL, *value = NULL;
    int sawc = 0, dummy = 0;
    int logf = vkc_logg_is_enabled(core, 3, VKC_LC_FILESEARCH);
    if (codepage == NULL) codepage = &dummy;

    // Passing NULL only queries the current setting; the process locale is not changed.
    const char *loc = setlocale(LC_CTYPE, NULL);
    if (loc != NULL && !is_c_locale(loc)) {
        origin = "LC_CTYPE";
        value = loc;
    } else {
        // A C or POSIX locale is remembered so that, if nothing better is found, the result is
        // "ascii" rather than "auto".
        if (loc != NULL) sawc = 1;
        for (size_t i = 0; i < sizeof vars / sizeof vars[0] && value == NULL; i++) {
            const char *v = vkc_getenv(core, vars[i]);
            if (v == NULL) continue;
            if (logf) vkc_logg(core, "\t\t%s=%s\n", vars[i], v);
            if (is_c_locale(v)) {
                sawc = 1;
                continue;
            }
            origin = vars[i];
            value = v;
        }
    }
    if (value == NULL) {
        // "auto" is later aliased to "iso8859-1" by the lookup functions; the origin is reported
        // as LANG for any error.
        snprintf(normalised, sizeof normalised, "%s", sawc ? "ascii" : "auto");
        snprintf(codeset, sizeof codeset, "%s", normalised);
        origin = "LANG";
    } else {
        if (logf) vkc_logg(core, "\t\tparsing \"%s\"\n", value);
        // Code sets too long for the buffers raise 1560 with the locale value cut to 63
        // characters.
        if (!parse_locale(value, codeset, normalised)) {
            char cut[CODESET_MAX + 1];
            snprintf(cut, sizeof cut, "%s", value);
            vkc_error(core, 1560, cut, origin, NULL, NULL);
        }
        if (logf) {
            vkc_logg(core, "\t\t\tcodeset=%s\n", codeset);
            if (strcmp(normalised, "unicode") != 0)
                vkc_logg(core, "\t\t\tnormalized codeset=%s\n", normalised);
        }
    }
    vkc_encoding e = vkc_find_encoding(core, normalised, codepage);
    // The normalised name may need loading, for example a host code set through iconv; failing
    // that as well raises 1560.
    if (e == VKC_ENC_INVALID) e = vkc_insert_encoding(core, normalised, codepage, 0);
    if (e == VKC_ENC_INVALID) vkc_error(core, 1560, normalised, origin, NULL, NULL);
    if (logf)
        vkc_logg(core, "\t\tfile name encoding \"%s\", codepage=%d\n",
                 vkc_get_user_encoding(core, e, *codepage), *codepage);
    return e;
}

// Copies the part of LANG before the first dot, at most seven characters and never more than the
// buffer holds. "de_DE.UTF-8" gives "de_DE"; without LANG the buffer is empty.
void vkc_find_lang_language(vkc_core *core, char *buffer, size_t size)
{
    if (size == 0) return;
    buffer[0] = 0;
    const char *v = vkc_getenv(core, "LANG");
    if (v == NULL) return;
    size_t n = strcspn(v, ".");
    if (n > 7) n = 7;
    if (n >= size) n = size - 1;
    memcpy(buffer, v, n);
    buffer[n] = 0;
    vkc_logg_cond(core, 1, VKC_LC_FILESEARCH, "\t\t%s=%s\n", "LANG", buffer);
}
