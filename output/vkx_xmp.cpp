/* XMP metadata engine: packets and node trees, the schema and value-type
 * tables, queries and single-value updates, parsing with expat, validation
 * against the schemas and PDF/A extension-schema descriptions, the mapping of
 * document-information entries, dates, history events and the merging of
 * trees.  Owns vkc_xmp_packet and all its nodes and records.  Calls the core
 * (memory, errors, strings, text conversion, dates, MD5 and random bytes,
 * logging), expat, and the escaping of vkx_xmlgen. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <expat.h>
#include <openssl/md5.h>

#include "vkc.h"
#include "vkx_xmlgen.h"
#include "vkx_xmp.h"

#define VKC_UNIT "vkx_xmp"

/* ===================================================================== */
/* Schema tables                                                           */
/* ===================================================================== */

static const vkc_xmp_property xmp_dc_proplist[] = {
    {"dc:creator", 0x1010, 0x1, 3},
    {"dc:title", 0x1840, 0x1, 3},
    {"dc:contributor", 0x1020, 0x1, 3},
    {"dc:coverage", 0x8, 0x1, 3},
    {"dc:date", 0x1001110, 0x1, 3},
    {"dc:description", 0x1840, 0x1, 3},
    {"dc:format", 0x1000400, 0x1, 3},
    {"dc:identifier", 0x8, 0x1, 3},
    {"dc:language", 0x1001020, 0x1, 3},
    {"dc:publisher", 0x1020, 0x1, 3},
    {"dc:relation", 0x1020, 0x1, 3},
    {"dc:rights", 0x1840, 0x1, 3},
    {"dc:source", 0x8, 0x1, 3},
    {"dc:subject", 0x1020, 0x1, 3},
    {"dc:type", 0x1020, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdf_proplist[] = {
    {"pdf:Keywords", 0x8, 0x1, 3},
    {"pdf:Producer", 0x8, 0x1, 3},
    {"pdfxid:Trapped", 0x8, 0x2, 3},
    {"pdf:PDFVersion", 0x8, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_xmp_proplist[] = {
    {"xmp:CreateDate", 0x1000100, 0x1, 3},
    {"xmp:CreatorTool", 0x8, 0x1, 3},
    {"xmp:MetadataDate", 0x1000100, 0x1, 3},
    {"xmp:ModifyDate", 0x1000100, 0x1, 3},
    {"xmp:Advisory", 0x1020, 0x1, 3},
    {"xmp:BaseURL", 0x1000008, 0x1, 3},
    {"xmp:Identifier", 0x1020, 0x1, 3},
    {"xmp:Nickname", 0x8, 0x1, 3},
    {"xmp:Thumbnails", 0x1040, 0x1, 3},
    {"xmp:Label", 0x8, 0x2, 2},
    {"xmp:Rating", 0x8, 0x2, 2},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_xmpMM_proplist[] = {
    {"xmpMM:DocumentID", 0x1000200, 0x1, 3},
    {"xmpMM:DerivedFrom", 0x8, 0x1, 3},
    {"xmpMM:History", 0x801010, 0x1, 3},
    {"xmpMM:ManageTo", 0x1000200, 0x1, 3},
    {"xmpMM:ManageUI", 0x1000200, 0x1, 3},
    {"xmpMM:ManagedFrom", 0x8, 0x1, 3},
    {"xmpMM:Manager", 0x8, 0x1, 3},
    {"xmpMM:ManagerVariant", 0x8, 0x1, 3},
    {"xmpMM:RenditionClass", 0x100008, 0x102, 3},
    {"xmpMM:RenditionParams", 0x8, 0x1, 3},
    {"xmpMM:VersionID", 0x100008, 0x102, 3},
    {"xmpMM:Versions", 0x1010, 0x1, 3},
    {"xmpMM:InstanceID", 0x1000200, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfaid_proplist[] = {
    {"pdfaid:conformance", 0x8, 0x42, 3},
    {"pdfaid:part", 0x8, 0x42, 3},
    {"pdfaid:amd", 0x8, 0x42, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_xmpBJ_proplist[] = {
    {"xmpBJ:JobRef", 0x1020, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_xmpRights_proplist[] = {
    {"xmpRights:Certificate", 0x1000008, 0x1, 3},
    {"xmpRights:Marked", 0x1000008, 0x1, 3},
    {"xmpRights:Owner", 0x1020, 0x1, 3},
    {"xmpRights:UsageTerms", 0x1840, 0x1, 3},
    {"xmpRights:WebStatement", 0x1000008, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_xmpG_proplist[] = {
    {"xapG:A", 0x1000008, 0x2, 2},
    {"xapG:B", 0x1000008, 0x2, 2},
    {"xapG:L", 0x1000008, 0x2, 2},
    {"xapG:cyan", 0x1000008, 0x2, 2},
    {"xapG:magenta", 0x1000008, 0x2, 2},
    {"xapG:yellow", 0x1000008, 0x2, 2},
    {"xapG:black", 0x1000008, 0x2, 2},
    {"xapG:red", 0x1000008, 0x2, 2},
    {"xapG:green", 0x1000008, 0x2, 2},
    {"xapG:blue", 0x1000008, 0x2, 2},
    {"xapG:swatchName", 0x8, 0x2, 2},
    {"xapG:mode", 0x8, 0x2, 2},
    {"xapG:type", 0x8, 0x2, 2},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_stFnt_proplist[] = {
    {"stFnt:childFontFiles", 0x1010, 0x2, 2},
    {"stFnt:composite", 0x1000010, 0x2, 2},
    {"stFnt:fontFace", 0x8, 0x2, 2},
    {"stFnt:fontFamily", 0x8, 0x2, 2},
    {"stFnt:fontFileName", 0x8, 0x2, 2},
    {"stFnt:fontName", 0x8, 0x2, 2},
    {"stFnt:fontType", 0x8, 0x2, 2},
    {"stFnt:versionString", 0x8, 0x2, 2},
    {"", 0x1, 0x1, 2},
};
static const vkc_xmp_property xmp_xmpTPg_proplist[] = {
    {"xmpTPg:MaxPageSize", 0x8, 0x1, 3},
    {"xmpTPg:NPages", 0x1000008, 0x1, 3},
    {"xmpTPg:Colorants", 0x1010, 0x2, 2},
    {"xmpTPg:Fonts", 0x1020, 0x2, 2},
    {"xmpTPg:PlateNames", 0x1010, 0x2, 2},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_xmpDM_proplist[] = {
    {"xmpDM:comment", 0x8, 0x2, 2},
    {"xmpDM:duration", 0x1000008, 0x2, 2},
    {"xmpDM:frameOverlappingPercentage", 0x1000008, 0x2, 2},
    {"xmpDM:frameSize", 0x1000008, 0x2, 2},
    {"xmpDM:location", 0x1000008, 0x2, 2},
    {"xmpDM:managed", 0x8, 0x2, 2},
    {"xmpDM:name", 0x8, 0x2, 2},
    {"xmpDM:path", 0x1000008, 0x2, 2},
    {"xmpDM:quality", 0x8, 0x2, 2},
    {"xmpDM:riseInDecibel", 0x1000008, 0x2, 2},
    {"xmpDM:riseInTimeDuration", 0x1000008, 0x2, 2},
    {"xmpDM:scale", 0x1000008, 0x2, 2},
    {"xmpDM:startTime", 0x1000008, 0x2, 2},
    {"xmpDM:target", 0x8, 0x2, 2},
    {"xmpDM:timeFormat", 0x8, 0x2, 2},
    {"xmpDM:timeValue", 0x8, 0x2, 2},
    {"xmpDM:track", 0x8, 0x2, 2},
    {"xmpDM:type", 0x8, 0x2, 2},
    {"xmpDM:useFileBeatsMarker", 0x8, 0x2, 2},
    {"xmpDM:value", 0x8, 0x2, 2},
    {"xmpDM:webStatement", 0x1000008, 0x2, 2},
    {"", 0x1, 0x1, 2},
};
static const vkc_xmp_property xmp_pdfe_proplist[] = {
    {"pdfe:ISOPDFEVersion", 0x8, 0xC00, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfuaid_proplist[] = {
    {"pdfuaid:part", 0x8, 0xC002, 3},
    {"pdfuaid:corr", 0x8, 0xC002, 3},
    {"pdfuaid:amd", 0x8, 0xC002, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfvcrid_proplist[] = {
    {"pdfvcrid:GTS_PDFVCRVersion", 0x8, 0x30002, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfvtid_proplist[] = {
    {"pdfvtid:GTS_PDFVTVersion", 0x8, 0x3002, 3},
    {"pdfvtid:GTS_PDFVTModDate", 0x100, 0x3002, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfaExtension_proplist[] = {
    {"pdfaExtension:schemas", 0x801020, 0x2, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfaSchema_proplist[] = {
    {"pdfaSchema:namespaceURI", 0x8, 0x2, 3},
    {"pdfaSchema:prefix", 0x8, 0x2, 3},
    {"pdfaSchema:property", 0x1010, 0x2, 3},
    {"pdfaSchema:schema", 0x8, 0x2, 3},
    {"pdfaSchema:valueType", 0x1010, 0x2, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfaProperty_proplist[] = {
    {"pdfaProperty:category", 0x8, 0x2, 3},
    {"pdfaProperty:description", 0x8, 0x2, 3},
    {"pdfaProperty:name", 0x8, 0x2, 3},
    {"pdfaProperty:valueType", 0x8, 0x2, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfaType_proplist[] = {
    {"pdfaType:description", 0x8, 0x2, 3},
    {"pdfaType:field", 0x1010, 0x2, 3},
    {"pdfaType:namespaceURI", 0x8, 0x2, 3},
    {"pdfaType:prefix", 0x8, 0x2, 3},
    {"pdfaType:type", 0x8, 0x2, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfaField_proplist[] = {
    {"pdfaField:description", 0x8, 0x2, 3},
    {"pdfaField:name", 0x8, 0x2, 3},
    {"pdfaField:valueType", 0x8, 0x2, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_pdfxid_proplist[] = {
    {"pdfxid:GTS_PDFXVersion", 0x8, 0x302, 3},
    {"pdfxid:Trapped", 0x8, 0x102, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_photoshop_proplist[] = {
    {"photoshop:AuthorsPosition", 0x8, 0x1, 3},
    {"photoshop:CaptionWriter", 0x8, 0x1, 3},
    {"photoshop:Category", 0x8, 0x1, 3},
    {"photoshop:City", 0x8, 0x1, 3},
    {"photoshop:Country", 0x8, 0x1, 3},
    {"photoshop:Credit", 0x8, 0x1, 3},
    {"photoshop:DateCreated", 0x1000100, 0x1, 3},
    {"photoshop:Headline", 0x8, 0x1, 3},
    {"photoshop:Instructions", 0x8, 0x1, 3},
    {"photoshop:Source", 0x8, 0x1, 3},
    {"photoshop:State", 0x8, 0x1, 3},
    {"photoshop:SupplementalCategories", 0x8, 0x1, 1},
    {"photoshop:SupplementalCategories", 0x1020, 0x1, 2},
    {"photoshop:TransmissionReference", 0x8, 0x1, 3},
    {"photoshop:Urgency", 0x1000008, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_exif_proplist[] = {
    {"exif:Columns", 0x1000008, 0x2, 2},
    {"exif:Fired", 0x8, 0x2, 2},
    {"exif:Function", 0x8, 0x2, 2},
    {"exif:Mode", 0x8, 0x2, 2},
    {"exif:Names", 0x1010, 0x2, 2},
    {"exif:RedEyeMode", 0x8, 0x2, 2},
    {"exif:Return", 0x8, 0x2, 2},
    {"exif:Rows", 0x1000008, 0x2, 2},
    {"exif:Settings", 0x1010, 0x2, 2},
    {"exif:Values", 0x1010, 0x2, 2},
    {"", 0x1, 0x2, 3},
};
static const vkc_xmp_property xmp_exif_aux_proplist[] = {
    {"aux:Lens", 0x8, 0x2, 2},
    {"aux:SerialNumber", 0x8, 0x2, 2},
    {"", 0x1, 0x1, 2},
};
static const vkc_xmp_property xmp_tiff_proplist[] = {
    {"tiff:Artist", 0x8, 0x1, 3},
    {"tiff:BitsPerSample", 0x1001010, 0x1, 3},
    {"tiff:Compression", 0x1000008, 0x1, 3},
    {"tiff:Copyright", 0x1840, 0x1, 3},
    {"tiff:DateTime", 0x1100, 0x1, 3},
    {"tiff:ImageDescription", 0x1840, 0x1, 3},
    {"tiff:ImageLength", 0x1000008, 0x1, 3},
    {"tiff:ImageWidth", 0x1000008, 0x1, 3},
    {"tiff:Make", 0x8, 0x1, 3},
    {"tiff:Model", 0x8, 0x1, 3},
    {"tiff:Orientation", 0x1000008, 0x1, 3},
    {"tiff:PhotometricInterpretation", 0x1000008, 0x1, 3},
    {"tiff:PlanarConfiguration", 0x1000008, 0x1, 3},
    {"tiff:PrimaryChromaticities", 0x1001010, 0x1, 3},
    {"tiff:ReferenceBlackWhite", 0x1001010, 0x1, 3},
    {"tiff:ResolutionUnit", 0x1000008, 0x1, 3},
    {"tiff:SamplesPerPixel", 0x1000008, 0x1, 3},
    {"tiff:Software", 0x8, 0x1, 3},
    {"tiff:TransferFunction", 0x1001010, 0x1, 3},
    {"tiff:WhitePoint", 0x1001010, 0x1, 3},
    {"tiff:XResolution", 0x1000008, 0x1, 3},
    {"tiff:YCbCrCoefficients", 0x1001010, 0x1, 3},
    {"tiff:YCbCrPositioning", 0x1000008, 0x1, 3},
    {"tiff:YCbCrSubSampling", 0x1001010, 0x1, 3},
    {"tiff:YResolution", 0x1000008, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_stDim_proplist[] = {
    {"stDim:w", 0x1000008, 0x1, 3},
    {"stDim:h", 0x1000008, 0x1, 3},
    {"stDim:unit", 0x8, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_xmpGImg_proplist[] = {
    {"xapGImg:format", 0x8, 0x1, 3},
    {"xapGImg:height", 0x1000008, 0x1, 3},
    {"xapGImg:width", 0x1000008, 0x1, 3},
    {"xapGImg:image", 0x8, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_stEvt_proplist[] = {
    {"stEvt:action", 0x8, 0x1, 3},
    {"stEvt:instanceID", 0x1000200, 0x1, 3},
    {"stEvt:parameters", 0x8, 0x1, 3},
    {"stEvt:softwareAgent", 0x8, 0x1, 3},
    {"stEvt:when", 0x1000100, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_stRef_proplist[] = {
    {"stRef:documentID", 0x1000200, 0x1, 3},
    {"stRef:instanceID", 0x1000200, 0x1, 3},
    {"stRef:manageTo", 0x1000008, 0x1, 3},
    {"stRef:manageUI", 0x1000008, 0x1, 3},
    {"stRef:manager", 0x8, 0x1, 3},
    {"stRef:managerVariant", 0x8, 0x1, 3},
    {"stRef:renditionClass", 0x8, 0x1, 3},
    {"stRef:renditionParams", 0x8, 0x1, 3},
    {"stRef:versionID", 0x8, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_stVer_proplist[] = {
    {"stVer:comments", 0x8, 0x1, 3},
    {"stVer:event", 0x8, 0x1, 3},
    {"stVer:modifier", 0x8, 0x1, 3},
    {"stVer:modifyDate", 0x1000100, 0x1, 3},
    {"stVer:version", 0x8, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_stJob_proplist[] = {
    {"stJob:id", 0x8, 0x1, 3},
    {"stJob:name", 0x8, 0x1, 3},
    {"stJob:url", 0x1000008, 0x1, 3},
    {"", 0x1, 0x1, 3},
};
static const vkc_xmp_property xmp_xmpidq_proplist[] = {
    {"xmpidq:Scheme", 0x8, 0x1, 3},
    {"", 0x1, 0x1, 3},
};

static const vkc_xmp_usage xmp_dc_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdf_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmp_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmpMM_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfaid_usage[] = {{0x4A, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmpS_usage[] = {{0x10, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmpBJ_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmpRights_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmpG_usage[] = {{0x10, 1}, {0x2, 2}, {0x1, 1}};
static const vkc_xmp_usage xmp_stFnt_usage[] = {{0x10, 1}, {0x2, 2}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmpTPg_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmpDM_usage[] = {{0x10, 1}, {0x2, 2}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfe_usage[] = {{0xC00, 1}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfuaid_usage[] = {{0xC000, 1}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfvcrid_usage[] = {{0x30000, 1}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfvtid_usage[] = {{0x3000, 1}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfaExtension_usage[] = {{0xE, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfaSchema_usage[] = {{0xE, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfaProperty_usage[] = {{0xE, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfaType_usage[] = {{0xE, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfaField_usage[] = {{0xE, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfxid_usage[] = {{0x300, 1}, {0x1, 1}};
static const vkc_xmp_usage xmp_photoshop_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_crs_usage[] = {{0x10, 1}, {0x2, 2}, {0x1, 1}};
static const vkc_xmp_usage xmp_exif_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_exif_aux_usage[] = {{0x10, 1}, {0x2, 2}, {0x1, 1}};
static const vkc_xmp_usage xmp_tiff_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_Iptc4xmpCore_usage[] = {{0x10, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_stDim_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmpGImg_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_stEvt_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_stRef_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_stVer_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_stJob_usage[] = {{0x2, 3}, {0x1, 1}};
static const vkc_xmp_usage xmp_xmpidq_usage[] = {{0x2, 3}, {0x1, 1}};

const vkc_xmp_standard_schema vkc_xmp_standard_schemas[VKC_XMP_NSCHEMAS] = {
    {"dc", "http://purl.org/dc/elements/1.1/", xmp_dc_usage, xmp_dc_proplist},
    {"pdf", "http://ns.adobe.com/pdf/1.3/", xmp_pdf_usage, xmp_pdf_proplist},
    {"xmp", "http://ns.adobe.com/xap/1.0/", xmp_xmp_usage, xmp_xmp_proplist},
    {"xmpMM", "http://ns.adobe.com/xap/1.0/mm/", xmp_xmpMM_usage, xmp_xmpMM_proplist},
    {"pdfaid", "http://www.aiim.org/pdfa/ns/id/", xmp_pdfaid_usage, xmp_pdfaid_proplist},
    {"xmpS", "http://ns.adobe.com/xap/1.0/s/", xmp_xmpS_usage, NULL},
    {"xmpBJ", "http://ns.adobe.com/xap/1.0/bj/", xmp_xmpBJ_usage, xmp_xmpBJ_proplist},
    {"xmpRights", "http://ns.adobe.com/xap/1.0/rights/", xmp_xmpRights_usage, xmp_xmpRights_proplist},
    {"xmpG", "http://ns.adobe.com/xap/1.0/g/", xmp_xmpG_usage, xmp_xmpG_proplist},
    {"stFnt", "http://ns.adobe.com/xap/1.0/sType/Font#", xmp_stFnt_usage, xmp_stFnt_proplist},
    {"xmpTPg", "http://ns.adobe.com/xap/1.0/t/pg/", xmp_xmpTPg_usage, xmp_xmpTPg_proplist},
    {"xmpDM", "http://ns.adobe.com/xmp/1.0/DynamicMedia/", xmp_xmpDM_usage, xmp_xmpDM_proplist},
    {"pdfe", "http://www.aiim.org/pdfe/ns/id/", xmp_pdfe_usage, xmp_pdfe_proplist},
    {"pdfuaid", "http://www.aiim.org/pdfua/ns/id/", xmp_pdfuaid_usage, xmp_pdfuaid_proplist},
    {"pdfvcrid", "http://www.npes.org/pdfvcr/ns/id/", xmp_pdfvcrid_usage, xmp_pdfvcrid_proplist},
    {"pdfvtid", "http://www.npes.org/pdfvt/ns/id/", xmp_pdfvtid_usage, xmp_pdfvtid_proplist},
    {"pdfaExtension", "http://www.aiim.org/pdfa/ns/extension/", xmp_pdfaExtension_usage, xmp_pdfaExtension_proplist},
    {"pdfaSchema", "http://www.aiim.org/pdfa/ns/schema#", xmp_pdfaSchema_usage, xmp_pdfaSchema_proplist},
    {"pdfaProperty", "http://www.aiim.org/pdfa/ns/property#", xmp_pdfaProperty_usage, xmp_pdfaProperty_proplist},
    {"pdfaType", "http://www.aiim.org/pdfa/ns/type#", xmp_pdfaType_usage, xmp_pdfaType_proplist},
    {"pdfaField", "http://www.aiim.org/pdfa/ns/field#", xmp_pdfaField_usage, xmp_pdfaField_proplist},
    {"pdfxid", "http://www.npes.org/pdfx/ns/id/", xmp_pdfxid_usage, xmp_pdfxid_proplist},
    {"photoshop", "http://ns.adobe.com/photoshop/1.0/", xmp_photoshop_usage, xmp_photoshop_proplist},
    {"crs", "http://ns.adobe.com/camera-rawsettings/1.0/", xmp_crs_usage, NULL},
    {"exif", "http://ns.adobe.com/exif/1.0/", xmp_exif_usage, xmp_exif_proplist},
    {"exif_aux", "http://ns.adobe.com/exif/1.0/aux/", xmp_exif_aux_usage, xmp_exif_aux_proplist},
    {"tiff", "http://ns.adobe.com/tiff/1.0/", xmp_tiff_usage, xmp_tiff_proplist},
    {"Iptc4xmpCore", "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", xmp_Iptc4xmpCore_usage, NULL},
    {"stDim", "http://ns.adobe.com/xap/1.0/sType/Dimensions#", xmp_stDim_usage, xmp_stDim_proplist},
    {"xmpGImg", "http://ns.adobe.com/xap/1.0/g/img/", xmp_xmpGImg_usage, xmp_xmpGImg_proplist},
    {"stEvt", "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#", xmp_stEvt_usage, xmp_stEvt_proplist},
    {"stRef", "http://ns.adobe.com/xap/1.0/sType/ResourceRef#", xmp_stRef_usage, xmp_stRef_proplist},
    {"stVer", "http://ns.adobe.com/xap/1.0/sType/Version#", xmp_stVer_usage, xmp_stVer_proplist},
    {"stJob", "http://ns.adobe.com/xap/1.0/sType/Job#", xmp_stJob_usage, xmp_stJob_proplist},
    {"xmpidq", "http://ns.adobe.com/xmp/Identifier/qual/1.0/", xmp_xmpidq_usage, xmp_xmpidq_proplist},
};

const vkc_xmp_type vkc_xmp_standard_types_list[VKC_XMP_NTYPES + 1] = {
    {"Text", 0x771},          {"Date", 0x10771},      {"Integer", 0x10771},
    {"Boolean", 0x10001},     {"Choice", 0x1},        {"Alt", 0x1},
    {"Bag", 0x1},             {"Seq", 0x1},           {"Lang Alt", 0x101},
    {"Rational", 0x10771},    {"Real", 0x10771},      {"URI", 0x10771},
    {"URL", 0x10771},         {"Version", 0x771},     {"AgentName", 0x701},
    {"XPath", 0x771},         {"CFAPattern", 0x701},  {"DeviceSettings", 0x701},
    {"Dimensions", 0x701},    {"Flash", 0x701},       {"GPSCoordinate", 0x701},
    {"Job", 0x701},           {"Locale", 0x10701},    {"MIMEType", 0x10701},
    {"OECF_SFR", 0x701},      {"ProperName", 0x771},  {"RenditionClass", 0x701},
    {"ResourceEvent", 0x701}, {"ResourceRef", 0x701}, {"Thumbnail", 0x771},
    {"", 0},
};

/* Simple non-text types by index: Date, Integer, Boolean, Rational, Real,
 * URI, URL, Locale, MIMEType. */
#define XMP_NONTEXT_TYPES 0xC01E0Eu

#define NS_DC "http://purl.org/dc/elements/1.1/"
#define NS_PDF "http://ns.adobe.com/pdf/1.3/"
#define NS_XMP "http://ns.adobe.com/xap/1.0/"
#define NS_XMPMM "http://ns.adobe.com/xap/1.0/mm/"
#define NS_PDFAID "http://www.aiim.org/pdfa/ns/id/"
#define NS_PDFXID "http://www.npes.org/pdfx/ns/id/"
#define NS_STEVT "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#"

const vkc_xmp_docinfo_property vkc_xmp_docinfo_properties[38] = {
    {"Title", "dc", NS_DC, "title", 0x401840, 0x2},
    {"Author", "dc", NS_DC, "creator", 0x401010, 0x2},
    {"Subject", "dc", NS_DC, "description", 0x401840, 0x2},
    {"Keywords", "pdf", NS_PDF, "Keywords", 0x400008, 0x2},
    {"Creator", "xmp", NS_XMP, "CreatorTool", 0x400008, 0x2},
    {"Producer", "pdf", NS_PDF, "Producer", 0x200008, 0x2},
    {"CreationDate", "xmp", NS_XMP, "CreateDate", 0x200100, 0x2},
    {"ModDate", "xmp", NS_XMP, "ModifyDate", 0x200100, 0x2},
    {"part", "pdfaid", NS_PDFAID, "part", 0x400008, 0x42},
    {"conformance", "pdfaid", NS_PDFAID, "conformance", 0x400008, 0x42},
    {"MetadataDate", "xmp", NS_XMP, "MetadataDate", 0x200100, 0x2},
    {"DocumentID", "xmpMM", NS_XMPMM, "DocumentID", 0x100200, 0x2},
    {"InstanceID", "xmpMM", NS_XMPMM, "InstanceID", 0x200200, 0x2},
    {"Title", "pdf", NS_PDF, "Title", 0x400008, 0x2},
    {"Title", "xmp", NS_XMP, "Title", 0x401840, 0x2},
    {"Title", "xap", NS_XMP, "Title", 0x401840, 0x1},
    {"Author", "xmp", NS_XMP, "Authors", 0x401010, 0x2},
    {"Author", "xap", NS_XMP, "Authors", 0x401010, 0x1},
    {"Author", "pdf", NS_PDF, "Author", 0x400008, 0x2},
    {"Subject", "pdf", NS_PDF, "Subject", 0x400008, 0x2},
    {"Subject", "xmp", NS_XMP, "Description", 0x401840, 0x2},
    {"Subject", "xap", NS_XMP, "Description", 0x401840, 0x1},
    {"Keywords", "dc", NS_DC, "subject", 0x401020, 0x2},
    {"Keywords", "xmp", NS_XMP, "Keywords", 0x401020, 0x2},
    {"Keywords", "xap", NS_XMP, "Keywords", 0x401020, 0x1},
    {"Creator", "xap", NS_XMP, "CreatorTool", 0x400008, 0x1},
    {"Creator", "pdf", NS_PDF, "Creator", 0x400008, 0x2},
    {"CreationDate", "xap", NS_XMP, "CreateDate", 0x200100, 0x1},
    {"CreationDate", "pdf", NS_PDF, "CreationDate", 0x200100, 0x2},
    {"ModDate", "xap", NS_XMP, "ModifyDate", 0x200100, 0x1},
    {"ModDate", "pdf", NS_PDF, "ModDate", 0x200100, 0x2},
    {"Trapped", "pdf", NS_PDF, "Trapped", 0x400008, 0x102},
    {"GTS_PDFXVersion", "pdfxid", NS_PDFXID, "GTS_PDFXVersion", 0x400008, 0x302},
    {"GTS_PDFXConformance", "pdfx", NS_PDF, "GTS_PDFXConformance", 0x400008, 0x300},
    {"MetadataDate", "xap", NS_XMP, "MetadataDate", 0x200100, 0x1},
    {"DocumentID", "xapMM", NS_XMPMM, "DocumentID", 0x100200, 0x1},
    {"InstanceID", "xapMM", NS_XMPMM, "InstanceID", 0x200200, 0x1},
    {"", "", "", "", 0x1, 0x1},
};
#define XMP_DOCINFO_ROWS 37

/* PDF/A extension-schema descriptions of the identification schemas of
 * PDF/X, PDF/VCR, PDF/VT and PDF/UA, parsed into a packet when the mode is
 * switched on together with PDF/A. */
static const char xmp_ext_pdfx[] =
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    "<rdf:Description rdf:about=\"\"\n"
    "xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\"\n"
    "xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\"\n"
    "xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\">\n"
    "<pdfaExtension:schemas>\n"
    "<rdf:Bag>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaSchema:namespaceURI>http://ns.adobe.com/pdf/1.3/</pdfaSchema:namespaceURI>\n"
    "<pdfaSchema:prefix>pdf</pdfaSchema:prefix>\n"
    "<pdfaSchema:schema>Adobe PDF schema</pdfaSchema:schema>\n"
    "<pdfaSchema:property>\n"
    "<rdf:Seq>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaProperty:category>internal</pdfaProperty:category>\n"
    "<pdfaProperty:description>Indicates whether the document includes trapping information</pdfaProperty:description>\n"
    "<pdfaProperty:name>Trapped</pdfaProperty:name>\n"
    "<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    "</rdf:li>\n"
    "</rdf:Seq>\n"
    "</pdfaSchema:property>\n"
    "</rdf:li>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaSchema:namespaceURI>http://www.npes.org/pdfx/ns/id/</pdfaSchema:namespaceURI>\n"
    "<pdfaSchema:prefix>pdfxid</pdfaSchema:prefix>\n"
    "<pdfaSchema:schema>PDF/X identification schema</pdfaSchema:schema>\n"
    "<pdfaSchema:property>\n"
    "<rdf:Seq>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaProperty:category>internal</pdfaProperty:category>\n"
    "<pdfaProperty:description>PDF/X conformance level identifier</pdfaProperty:description>\n"
    "<pdfaProperty:name>GTS_PDFXVersion</pdfaProperty:name>\n"
    "<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    "</rdf:li>\n"
    "</rdf:Seq>\n"
    "</pdfaSchema:property>\n"
    "</rdf:li>\n"
    "</rdf:Bag>\n"
    "</pdfaExtension:schemas>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n";

static const char xmp_ext_pdfvcr[] =
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    "<rdf:Description rdf:about=\"\"\n"
    "xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\"\n"
    "xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\"\n"
    "xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\">\n"
    "<pdfaExtension:schemas>\n"
    "<rdf:Bag>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaSchema:namespaceURI>http://www.npes.org/pdfvcr/ns/id/</pdfaSchema:namespaceURI>\n"
    "<pdfaSchema:prefix>pdfvcrid</pdfaSchema:prefix>\n"
    "<pdfaSchema:schema>PDF/VCR identification schema</pdfaSchema:schema>\n"
    "<pdfaSchema:property>\n"
    "<rdf:Seq>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaProperty:category>internal</pdfaProperty:category>\n"
    "<pdfaProperty:description>PDF/VCR conformance level identifier</pdfaProperty:description>\n"
    "<pdfaProperty:name>GTS_PDFVCRVersion</pdfaProperty:name>\n"
    "<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    "</rdf:li>\n"
    "</rdf:Seq>\n"
    "</pdfaSchema:property>\n"
    "</rdf:li>\n"
    "</rdf:Bag>\n"
    "</pdfaExtension:schemas>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n";

static const char xmp_ext_pdfvt[] =
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    "<rdf:Description rdf:about=\"\"\n"
    "xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\"\n"
    "xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\"\n"
    "xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\">\n"
    "<pdfaExtension:schemas>\n"
    "<rdf:Bag>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaSchema:namespaceURI>http://www.npes.org/pdfvt/ns/id/</pdfaSchema:namespaceURI>\n"
    "<pdfaSchema:prefix>pdfvtid</pdfaSchema:prefix>\n"
    "<pdfaSchema:schema>PDF/VT identification schema</pdfaSchema:schema>\n"
    "<pdfaSchema:property>\n"
    "<rdf:Seq>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaProperty:category>internal</pdfaProperty:category>\n"
    "<pdfaProperty:description>PDF/VT conformance level identifier</pdfaProperty:description>\n"
    "<pdfaProperty:name>GTS_PDFVTVersion</pdfaProperty:name>\n"
    "<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    "</rdf:li>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaProperty:category>internal</pdfaProperty:category>\n"
    "<pdfaProperty:description>The date and time at which the PDF/VT file was last written</pdfaProperty:description>\n"
    "<pdfaProperty:name>GTS_PDFVTModDate</pdfaProperty:name>\n"
    "<pdfaProperty:valueType>Date</pdfaProperty:valueType>\n"
    "</rdf:li>\n"
    "</rdf:Seq>\n"
    "</pdfaSchema:property>\n"
    "</rdf:li>\n"
    "</rdf:Bag>\n"
    "</pdfaExtension:schemas>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n";

static const char xmp_ext_pdfua[] =
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    "<rdf:Description rdf:about=\"\"\n"
    "xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\"\n"
    "xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\"\n"
    "xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\">\n"
    "<pdfaExtension:schemas>\n"
    "<rdf:Bag>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaSchema:namespaceURI>http://www.aiim.org/pdfua/ns/id/</pdfaSchema:namespaceURI>\n"
    "<pdfaSchema:prefix>pdfuaid</pdfaSchema:prefix>\n"
    "<pdfaSchema:schema>PDF/UA identification schema</pdfaSchema:schema>\n"
    "<pdfaSchema:property>\n"
    "<rdf:Seq>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaProperty:category>internal</pdfaProperty:category>\n"
    "<pdfaProperty:description>PDF/UA version identifier</pdfaProperty:description>\n"
    "<pdfaProperty:name>part</pdfaProperty:name>\n"
    "<pdfaProperty:valueType>Integer</pdfaProperty:valueType>\n"
    "</rdf:li>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaProperty:category>internal</pdfaProperty:category>\n"
    "<pdfaProperty:description>PDF/UA amendment identifier</pdfaProperty:description>\n"
    "<pdfaProperty:name>amd</pdfaProperty:name>\n"
    "<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    "</rdf:li>\n"
    "<rdf:li rdf:parseType=\"Resource\">\n"
    "<pdfaProperty:category>internal</pdfaProperty:category>\n"
    "<pdfaProperty:description>PDF/UA corrigenda identifier</pdfaProperty:description>\n"
    "<pdfaProperty:name>corr</pdfaProperty:name>\n"
    "<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
    "</rdf:li>\n"
    "</rdf:Seq>\n"
    "</pdfaSchema:property>\n"
    "</rdf:li>\n"
    "</rdf:Bag>\n"
    "</pdfaExtension:schemas>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n";

#define RDF_TEXT_OPEN "<rdf:RDF xmlns:rdf='" VKC_XMP_NS_RDF "'>\n"

const char vkc_xmp_history_template1[] =
    RDF_TEXT_OPEN
    "<rdf:Description rdf:about=\"\"\n"
    " xmlns:xmpMM=\"" NS_XMPMM "\" xmlns:stEvt=\"" NS_STEVT "\">\n"
    "<xmpMM:History>\n"
    "<rdf:Seq>\n"
    " <rdf:li rdf:parseType=\"Resource\">\n"
    "  <stEvt:action>%s</stEvt:action>\n"
    " <stEvt:softwareAgent>%s</stEvt:softwareAgent>\n"
    " <stEvt:when>%a</stEvt:when>\n"
    " </rdf:li>\n"
    "</rdf:Seq>\n"
    "</xmpMM:History>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n";

const char vkc_xmp_history_template2[] =
    RDF_TEXT_OPEN
    "<rdf:Description rdf:about=\"\"\n"
    " xmlns:xmpMM=\"" NS_XMPMM "\" xmlns:stEvt=\"" NS_STEVT "\">\n"
    "<xmpMM:History>\n"
    "<rdf:Seq>\n"
    " <rdf:li rdf:parseType=\"Resource\">\n"
    "  <stEvt:action>%s</stEvt:action>\n"
    " <stEvt:softwareAgent>%s</stEvt:softwareAgent>\n"
    "<stEvt:parameters>%s</stEvt:parameters>\n"
    " <stEvt:when>%a</stEvt:when>\n"
    " </rdf:li>\n"
    "</rdf:Seq>\n"
    "</xmpMM:History>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n";

/* ===================================================================== */
/* Small helpers                                                           */
/* ===================================================================== */

static char *xdupn(vkc_core *core, const char *s, size_t n)
{
    if (s == NULL) return NULL;
    char *d = (char *)vkc_malloc(core, n + 1, "zorv_vkc_xmp_strdup");
    if (n) memcpy(d, s, n);
    d[n] = 0;
    return d;
}

static char *xdup(vkc_core *core, const char *s)
{
    return s == NULL ? NULL : xdupn(core, s, strlen(s));
}

static void xfree(vkc_core *core, void *block)
{
    if (block != NULL) vkc_free(core, block);
}

static int str_empty(const char *s) { return s == NULL || *s == 0; }

static int byte_eq(const char *a, const char *b)
{
    if (a == NULL || b == NULL) return 0;
    return strcmp(a, b) == 0;
}

static int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

static int eq_ci(const char *a, const char *b)
{
    if (a == NULL || b == NULL) return 0;
    while (*a && *b) {
        if (ascii_lower((unsigned char)*a) != ascii_lower((unsigned char)*b)) return 0;
        a++;
        b++;
    }
    return *a == *b;
}

/* Grows an array of elem-byte items so that index count fits: first
 * allocation `first` items, then doubling; a count or capacity that would
 * leave 32 bits raises 1760. */
static void grow_array(vkc_core *core, void **arr, int *cap, int count, size_t elem, int first,
                       const char *caller)
{
    if (count < *cap) return;
    int64_t ncap = *cap == 0 ? first : (int64_t)*cap * 2;
    if (count >= 0x7FFFFFFF || ncap > 0x7FFFFFFF || ncap <= count)
        vkc_error(core, 1760, NULL, NULL, NULL, NULL);
    if ((uint64_t)ncap > SIZE_MAX / elem) vkc_error(core, 1760, NULL, NULL, NULL, NULL);
    void *n = *arr == NULL ? vkc_malloc(core, (size_t)ncap * elem, caller)
                           : vkc_realloc(core, *arr, (size_t)ncap * elem, caller);
    *arr = n;
    *cap = (int)ncap;
}

/* Semantic equality of two byte ranges: bytes of value 0x20 or less are
 * ignored, ASCII letters fold unless case-sensitive. */
static int sem_eq(const char *a, size_t an, const char *b, size_t bn, int cs)
{
    size_t i = 0, j = 0;
    for (;;) {
        while (i < an && (unsigned char)a[i] <= 0x20) i++;
        while (j < bn && (unsigned char)b[j] <= 0x20) j++;
        if (i == an || j == bn) return i == an && j == bn;
        int x = (unsigned char)a[i], y = (unsigned char)b[j];
        if (!cs) {
            x = ascii_lower(x);
            y = ascii_lower(y);
        }
        if (x != y) return 0;
        i++;
        j++;
    }
}

int vkc_xmp_compare_semantic(const char *a, const char *b, int casesensitive)
{
    if (a == NULL || b == NULL) return 0;
    return sem_eq(a, strlen(a), b, strlen(b), casesensitive);
}

static int sem(const char *a, const char *b) { return vkc_xmp_compare_semantic(a, b, 1); }

/* An expanded name split without copying: the URI range and the local
 * part. */
typedef struct xname_s {
    const char *uri;
    size_t urilen;
    const char *local;
    int has; /* the name held the separator */
} xname;

static xname xsplit(const char *name)
{
    xname x;
    x.uri = "";
    x.urilen = 0;
    x.local = name ? name : "";
    x.has = 0;
    if (name == NULL) return x;
    const char *sep = strchr(name, 0x7F);
    if (sep != NULL) {
        x.uri = name;
        x.urilen = (size_t)(sep - name);
        x.local = sep + 1;
        x.has = 1;
    }
    return x;
}

/* A NUL-terminated copy of the URI half, in the packet's scratch string. */
static const char *xname_uri(vkc_xmp_packet *p, const xname *x)
{
    vkc_bs_rewrite(p->scratchuri);
    vkc_bs_write(p->scratchuri, x->uri, x->urilen);
    return vkc_bs_get_cptr(p->scratchuri);
}

int vkc_xmp_split_origin(vkc_xmp_packet *p, const char *name)
{
    xname x = xsplit(name);
    vkc_bs_rewrite(p->scratchuri);
    vkc_bs_rewrite(p->scratchlocal);
    vkc_bs_write(p->scratchuri, x.uri, x.urilen);
    vkc_bs_puts(p->scratchlocal, x.local);
    return x.has;
}

const char *vkc_xmp_scratch_uri(vkc_xmp_packet *p) { return vkc_bs_get_cptr(p->scratchuri); }
const char *vkc_xmp_scratch_local(vkc_xmp_packet *p) { return vkc_bs_get_cptr(p->scratchlocal); }

static char *make_expanded(vkc_core *core, const char *uri, size_t urilen, const char *local)
{
    size_t ln = strlen(local);
    char *d = (char *)vkc_malloc(core, urilen + ln + 2, "zorv_vkc_xmp_create_tree_node");
    memcpy(d, uri, urilen);
    d[urilen] = 0x7F;
    memcpy(d + urilen + 1, local, ln + 1);
    return d;
}

/* ===================================================================== */
/* Types                                                                   */
/* ===================================================================== */

void vkc_xmp_clear_types(vkc_xmp_types *t) { *t = VKC_XMP_TYPES(1, 1); }
void vkc_xmp_set_types(vkc_xmp_types *dst, vkc_xmp_types src) { *dst = src; }
void vkc_xmp_add_types(vkc_xmp_types *dst, vkc_xmp_types src) { *dst |= src; }
int vkc_xmp_is_list_mode(uint32_t flags) { return (flags & 0x70) != 0; }

/* ===================================================================== */
/* Namespace registry, slots, canonical prefixes                           */
/* ===================================================================== */

static int in_output_mode(const vkc_xmp_packet *p) { return p->mode == 1 || p->mode == 2; }

static int level_covered(const vkc_xmp_packet *p, int32_t mask) { return (p->pdfalevel & ~mask) == 0; }

/* The first usage entry of a row covering the packet's level; NULL at the
 * terminator. */
static const vkc_xmp_usage *usage_for(const vkc_xmp_packet *p, const vkc_xmp_standard_schema *row)
{
    for (const vkc_xmp_usage *u = row->usage;; u++) {
        if (u->flags == 1) return NULL;
        if (level_covered(p, u->levels)) return u;
    }
}

/* Whether a prefix is one word of a slot's blank-separated prefix list. */
static int list_has_word(const char *list, const char *w, size_t wn)
{
    if (list == NULL || wn == 0) return 0;
    const char *s = list;
    while (*s) {
        while (*s == ' ') s++;
        const char *e = s;
        while (*e && *e != ' ') e++;
        if ((size_t)(e - s) == wn && memcmp(s, w, wn) == 0) return 1;
        s = e;
    }
    return 0;
}

static int find_slot_n(const vkc_xmp_packet *p, const char *prefix, size_t n)
{
    if (prefix == NULL) return -1;
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++)
        if (list_has_word(p->slots[i].prefixes, prefix, n)) return i;
    return -1;
}

static int find_slot(const vkc_xmp_packet *p, const char *prefix)
{
    return prefix == NULL ? -1 : find_slot_n(p, prefix, strlen(prefix));
}

static int is_standard_prefix(const char *prefix)
{
    if (prefix == NULL) return 0;
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++)
        if (strcmp(vkc_xmp_standard_schemas[i].prefix, prefix) == 0) return 1;
    return 0;
}

static int standard_row_of_uri_n(const char *uri, size_t n)
{
    if (uri == NULL) return -1;
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++) {
        const char *u = vkc_xmp_standard_schemas[i].uri;
        if (sem_eq(u, strlen(u), uri, n, 1)) return i;
    }
    return -1;
}

static int standard_row_of_uri(const char *uri)
{
    return uri == NULL ? -1 : standard_row_of_uri_n(uri, strlen(uri));
}

static void slot_add_alias(vkc_xmp_packet *p, int i, const char *prefix)
{
    vkc_xmp_slot *s = &p->slots[i];
    if (list_has_word(s->prefixes, prefix, strlen(prefix))) return;
    size_t a = strlen(s->prefixes), b = strlen(prefix);
    char *n = (char *)vkc_malloc(p->core, a + b + 2, "zorv_vkc_xmp_is_standard_schema_custom_prefix");
    memcpy(n, s->prefixes, a);
    n[a] = ' ';
    memcpy(n + a + 1, prefix, b + 1);
    vkc_free(p->core, s->prefixes);
    s->prefixes = n;
}

const char *vkc_xmp_fix_pdfa_schema_name(vkc_xmp_packet *p, const char *prefix, uint32_t *marks)
{
    uint32_t m = 0;
    if (marks) *marks = 0;
    if (prefix == NULL) return NULL;
    size_t n = strlen(prefix);
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++) {
        const vkc_xmp_standard_schema *row = p->slots[i].row;
        if (strcmp(row->prefix, prefix) == 0) {
            const vkc_xmp_usage *u = usage_for(p, row);
            if (u != NULL) m |= u->flags & 0x44;
            if (marks) *marks = m;
            return prefix;
        }
        if (list_has_word(p->slots[i].prefixes, prefix, n)) {
            if (p->validation > 1) {
                const vkc_xmp_usage *u = usage_for(p, row);
                if (u != NULL && (u->flags & 0x8))
                    vkc_error(p->core, 1726, prefix, NULL, NULL, NULL);
            }
            return row->prefix;
        }
    }
    return prefix;
}

const char *vkc_xmp_is_standard_schema_custom_prefix(vkc_xmp_packet *p, const char **prefix,
                                                     const char *uri, uint32_t *flag)
{
    int r = standard_row_of_uri(uri);
    if (r < 0) return NULL;
    if (prefix != NULL && !str_empty(*prefix)) {
        slot_add_alias(p, r, *prefix);
        if (flag) {
            const vkc_xmp_usage *u = usage_for(p, &vkc_xmp_standard_schemas[r]);
            *flag = u ? (u->flags & 0x4) : 0;
        }
    }
    if (prefix) *prefix = vkc_xmp_standard_schemas[r].prefix;
    return vkc_xmp_standard_schemas[r].uri;
}

const char *vkc_xmp_find_schema(vkc_xmp_packet *p, const char *prefix)
{
    if (prefix == NULL) return NULL;
    int i = find_slot(p, prefix);
    if (i >= 0) {
        const vkc_xmp_standard_schema *row = p->slots[i].row;
        if (p->validation > 1 && p->customvalidation && in_output_mode(p)) {
            const vkc_xmp_usage *u = usage_for(p, row);
            if (u != NULL && (u->flags & 0x10)) return NULL;
        }
        if (row->uri != NULL) return row->uri;
    }
    for (int k = 0; k < p->ncustomschemas; k++)
        if (byte_eq(p->customschemas[k].prefix, prefix)) return p->customschemas[k].uri;
    return NULL;
}

const char *vkc_xmp_add_schema(vkc_xmp_packet *p, const char *prefix, const char *uri)
{
    const char *known = vkc_xmp_find_schema(p, prefix);
    if (known != NULL) return known;
    grow_array(p->core, (void **)&p->customschemas, &p->capcustomschemas, p->ncustomschemas,
               sizeof(vkc_xmp_schema_uri), 28, "zorv_vkc_xmp_add_schema");
    vkc_xmp_schema_uri *e = &p->customschemas[p->ncustomschemas];
    e->prefix = NULL;
    e->uri = NULL;
    p->ncustomschemas++;
    e->prefix = xdup(p->core, prefix);
    e->uri = xdup(p->core, uri);
    return e->uri;
}

/* The prefix registered for a URI range: newest binding first.  found
 * tells whether a binding exists; its prefix may be NULL. */
static const char *reg_prefix_n(const vkc_xmp_packet *p, const char *uri, size_t n, int *found)
{
    for (int i = p->nregistry - 1; i >= 0; i--) {
        const char *u = p->registry[i].uri;
        if (u != NULL && sem_eq(u, strlen(u), uri, n, 1)) {
            if (found) *found = 1;
            return p->registry[i].prefix;
        }
    }
    if (found) *found = 0;
    return "";
}

/* Registered prefix as a text: "" when there is none. */
static const char *reg_prefix_text_n(const vkc_xmp_packet *p, const char *uri, size_t n)
{
    const char *r = reg_prefix_n(p, uri, n, NULL);
    return r ? r : "";
}

static const char *reg_prefix_text(const vkc_xmp_packet *p, const char *uri)
{
    return uri ? reg_prefix_text_n(p, uri, strlen(uri)) : "";
}

const char *vkc_xmp_get_prefix_for_saved_uri(vkc_xmp_packet *p, const char *uri)
{
    if (uri == NULL) return "";
    return reg_prefix_n(p, uri, strlen(uri), NULL);
}

void vkc_xmp_set_schemas_uri(vkc_xmp_packet *p, const char *prefix, const char *uri)
{
    if (uri == NULL) return;
    const char *store = prefix;
    if (strcmp(uri, VKC_XMP_NS_RDF) == 0) {
        store = "rdf";
    } else if (strcmp(uri, VKC_XMP_NS_META) != 0) {
        if (!str_empty(prefix)) {
            store = vkc_xmp_fix_pdfa_schema_name(p, prefix, NULL);
        } else {
            const char *pf = NULL;
            if (vkc_xmp_is_standard_schema_custom_prefix(p, &pf, uri, NULL) != NULL) store = pf;
        }
    }
    for (int i = 0; i < p->nregistry; i++)
        if (store != NULL && p->registry[i].prefix != NULL && byte_eq(p->registry[i].uri, uri) &&
            strcmp(p->registry[i].prefix, store) == 0)
            return;
    grow_array(p->core, (void **)&p->registry, &p->capregistry, p->nregistry,
               sizeof(vkc_xmp_schema_uri), 16, "zorv_vkc_xmp_set_schemas_uri");
    vkc_xmp_schema_uri *e = &p->registry[p->nregistry];
    e->prefix = NULL;
    e->uri = NULL;
    /* counted first, so that a failed copy is freed with the registry; the
     * lookups skip an entry without URI */
    p->nregistry++;
    e->prefix = xdup(p->core, store);
    e->uri = xdup(p->core, uri);
}

void vkc_xmp_clear_schemas_uri(vkc_xmp_packet *p)
{
    for (int i = 0; i < p->nregistry; i++) {
        xfree(p->core, p->registry[i].prefix);
        xfree(p->core, p->registry[i].uri);
    }
    xfree(p->core, p->registry);
    p->registry = NULL;
    p->nregistry = p->capregistry = 0;
}

void vkc_xmp_set_schema_in_use(vkc_xmp_packet *p, const char *uri)
{
    if (uri == NULL || vkc_xmp_is_schema_in_use(p, uri)) return;
    grow_array(p->core, (void **)&p->inuse, &p->capinuse, p->ninuse, sizeof(char *), 16,
               "zorv_vkc_xmp_set_schema_in_use");
    p->inuse[p->ninuse] = xdup(p->core, uri);
    p->ninuse++;
}

int vkc_xmp_is_schema_in_use(vkc_xmp_packet *p, const char *uri)
{
    if (uri == NULL) return 0;
    for (int i = 0; i < p->ninuse; i++)
        if (strcmp(p->inuse[i], uri) == 0) return 1;
    return 0;
}

static void set_in_use_n(vkc_xmp_packet *p, const char *uri, size_t n)
{
    char *u = xdupn(p->core, uri, n);
    VKC_TRY(p->core) { vkc_xmp_set_schema_in_use(p, u); }
    if (VKC_CATCH(p->core)) {
        vkc_free(p->core, u);
        vkc_rethrow(p->core);
    }
    vkc_free(p->core, u);
}

int vkc_xmp_compare_packets(const vkc_xmp_packet *a, const vkc_xmp_packet *b)
{
    if (a == b) return 0;
    if (a == NULL) return -1;
    if (b == NULL) return 1;
    int c = memcmp(a, b, sizeof *a);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void vkc_xmp_set_compress(vkc_xmp_packet *p, int value) { p->compress = value; }
int vkc_xmp_get_compress(vkc_xmp_packet *p) { return p->compress; }

/* ===================================================================== */
/* Nodes                                                                   */
/* ===================================================================== */

void vkc_xmp_tree_node_add_child(vkc_xmp_packet *p, vkc_xmp_tree_node *node,
                                 vkc_xmp_tree_node *child)
{
    grow_array(p->core, (void **)&node->children, &node->capchildren, node->nchildren,
               sizeof(vkc_xmp_tree_node *), 2, "zorv_vkc_xmp_tree_node_add_child");
    node->children[node->nchildren++] = child;
}

void vkc_xmp_tree_node_add_attribute(vkc_xmp_packet *p, vkc_xmp_tree_node *node,
                                     const char *name, const char *value)
{
    grow_array(p->core, (void **)&node->attrs, &node->capattrs, node->nattrs,
               sizeof(vkc_xmp_attribute), 2, "zorv_vkc_xmp_tree_node_add_attribute");
    vkc_xmp_attribute *a = &node->attrs[node->nattrs];
    a->name = NULL;
    a->value = NULL;
    node->nattrs++;
    a->name = xdup(p->core, name);
    a->value = xdup(p->core, value ? value : "");
}

void vkc_xmp_add_multichema_name(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *prefix,
                                 const char *uri)
{
    grow_array(p->core, (void **)&node->schemas, &node->capschemas, node->nschemas,
               sizeof(vkc_xmp_schema_uri), 2, "zorv_vkc_xmp_add_multichema_name");
    vkc_xmp_schema_uri *s = &node->schemas[node->nschemas];
    s->prefix = NULL;
    s->uri = NULL;
    node->nschemas++;
    s->prefix = xdup(p->core, prefix);
    s->uri = xdup(p->core, uri);
}

static void add_alias(vkc_xmp_packet *p, vkc_xmp_tree_node *node, vkc_xmp_tree_node *alias)
{
    grow_array(p->core, (void **)&node->aliases, &node->capaliases, node->naliases,
               sizeof(vkc_xmp_tree_node *), 2, "zorv_vkc_xmp_acquire_alias_tree_node");
    node->aliases[node->naliases++] = alias;
    p->aliasrefs++;
}

void vkc_xmp_set_node_value(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *text, size_t n)
{
    char *v = (text != NULL && n > 0) ? xdupn(p->core, text, n) : NULL;
    xfree(p->core, node->value);
    node->value = v;
    node->valuelen = v ? n : 0;
}

static void append_value(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *text, size_t n)
{
    if (n == 0) return;
    if (node->valuelen > SIZE_MAX / 2 - n) vkc_error(p->core, 1760, NULL, NULL, NULL, NULL);
    char *v = node->value == NULL
                  ? (char *)vkc_malloc(p->core, n + 1, "zorv_vkc_expat_element_text")
                  : (char *)vkc_realloc(p->core, node->value, node->valuelen + n + 1,
                                        "zorv_vkc_expat_element_text");
    memcpy(v + node->valuelen, text, n);
    node->valuelen += n;
    v[node->valuelen] = 0;
    node->value = v;
}

static void free_node_only(vkc_core *core, vkc_xmp_tree_node *n)
{
    xfree(core, n->qname);
    xfree(core, n->localname);
    xfree(core, n->key);
    xfree(core, n->value);
    for (int i = 0; i < n->nattrs; i++) {
        xfree(core, n->attrs[i].name);
        xfree(core, n->attrs[i].value);
    }
    xfree(core, n->attrs);
    for (int i = 0; i < n->nschemas; i++) {
        xfree(core, n->schemas[i].prefix);
        xfree(core, n->schemas[i].uri);
    }
    xfree(core, n->schemas);
    xfree(core, n->aliases);
    xfree(core, n->children);
    vkc_free(core, n);
}

/* Subtrees are at most a few hundred levels deep: node creation refuses
 * deeper nodes, so these walks recurse within a fixed bound. */
static void free_subtree(vkc_core *core, vkc_xmp_tree_node *n)
{
    for (int i = 0; i < n->nchildren; i++)
        if (n->children[i] != NULL) free_subtree(core, n->children[i]);
    free_node_only(core, n);
}

static void mark_dying(vkc_xmp_tree_node *n)
{
    n->dying = 1;
    for (int i = 0; i < n->nchildren; i++)
        if (n->children[i] != NULL) mark_dying(n->children[i]);
}

static void purge_aliases(vkc_xmp_tree_node *n)
{
    if (n == NULL) return;
    int k = 0;
    for (int i = 0; i < n->naliases; i++)
        if (!n->aliases[i]->dying) n->aliases[k++] = n->aliases[i];
    n->naliases = k;
    for (int i = 0; i < n->nchildren; i++)
        if (n->children[i] != NULL) purge_aliases(n->children[i]);
}

void vkc_xmp_release_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    if (node == NULL) return;
    if (p->aliasrefs > 0) {
        /* Alias lists elsewhere must not keep pointers into the subtree. */
        mark_dying(node);
        if (p->root != NULL && p->root != node) purge_aliases(p->root);
        if (p->parseroot != NULL && p->parseroot != node) purge_aliases(p->parseroot);
    }
    free_subtree(p->core, node);
}

/* Marks of inactive standards: whether a node must not be written under the
 * packet's current standard modes. */
int vkc_xmp_skip_nomatch_standard(vkc_xmp_packet *p, const vkc_xmp_tree_node *node)
{
    uint32_t m = p->standardmodes, f2 = node->flags2;
    if ((m & 0x300) == 0 && (f2 & 0x40)) return 1;
    if ((m & 0x1000) == 0 && (f2 & 0x800)) return 1;
    if ((m & 0x10000) == 0 && (f2 & 0x2000)) return 1;
    if ((m & 0x10) == 0 && (f2 & 0x20000)) return 1;
    if ((m & 0x100000) == 0 && (f2 & 0x8000)) return 1;
    if ((m & 0xF) == 0 && (f2 & 0x200)) return 1;
    return 0;
}

static int no_list_or_array(uint32_t f) { return (f & 0xF0) == 0 || (f & 0x1000) != 0; }

__attribute__((noinline)) static void fill_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *n, vkc_xmp_tree_node *parent,
                           vkc_xmp_tree_node *description, const int64_t *offsets, const char *qname,
                           const char *key, const char *localname, const char *value, uint32_t flags,
                           uint32_t flags2, int depth)
{
    vkc_core *core = p->core;
    n->origin = p->origin;
    n->parent = parent;
    n->description = (flags & 0x10000000) ? n : description;
    n->depth = depth;
    for (int i = 0; i < 3; i++) n->offsets[i] = offsets ? offsets[i] : -1;
    n->localname = xdup(core, localname);
    n->key = xdup(core, key);
    vkc_xmp_tree_node *d = n->description;
    const char *duri = d ? d->localname : NULL;
    if (qname == NULL) {
        if (d != NULL && localname != NULL && duri != NULL) {
            n->qname = make_expanded(core, duri, strlen(duri), localname);
            if (!(flags & 0x10000006) && no_list_or_array(flags)) vkc_xmp_set_schema_in_use(p, duri);
        }
    } else if (!eq_ci(qname, "rdf:Description") && !(flags & 0x10000006) && no_list_or_array(flags) &&
               duri != NULL && strncmp(qname, duri, strlen(duri)) != 0) {
        xname x = xsplit(qname);
        if (x.has) {
            const char *pf = reg_prefix_n(p, x.uri, x.urilen, NULL);
            vkc_xmp_fix_pdfa_schema_name(p, pf, NULL);
            set_in_use_n(p, x.uri, x.urilen);
        }
        for (int i = 0; i < XMP_DOCINFO_ROWS; i++) {
            const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
            if (!byte_eq(r->xmpname, x.local)) continue;
            if (x.has && !(strlen(r->uri) == x.urilen && memcmp(r->uri, x.uri, x.urilen) == 0)) continue;
            flags |= r->flags;
            flags2 |= r->flags2;
            break;
        }
        n->qname = xdup(core, qname);
    } else {
        xname x = xsplit(qname);
        if (depth > 3 && x.has && !(flags & (0x10000000 | 0x4 | 0x2)) && no_list_or_array(flags)) {
            const char *pf = reg_prefix_n(p, x.uri, x.urilen, NULL);
            vkc_xmp_fix_pdfa_schema_name(p, pf, NULL);
            set_in_use_n(p, x.uri, x.urilen);
        }
        n->qname = xdup(core, qname);
    }
    n->flags = flags;
    n->flags2 = flags2;
    if (!str_empty(value)) {
        if (flags & 0x100) {
            if (!(flags & 0x1070)) {
                char *conv = NULL;
                vkc_xmp_convert_date(core, &conv, value, 0);
                n->value = conv;
                n->valuelen = conv ? strlen(conv) : 0;
            }
        } else {
            n->value = xdup(core, value);
            n->valuelen = strlen(value);
        }
    }
    if (parent != NULL) vkc_xmp_tree_node_add_child(p, parent, n);
    if (vkc_xmp_skip_nomatch_standard(p, n)) n->flags2 |= 0x40000000;
}

vkc_xmp_tree_node *vkc_xmp_create_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *parent,
                                            vkc_xmp_tree_node *description,
                                            const int64_t *offsets, const char *qname,
                                            const char *key, const char *localname,
                                            const char *value, vkc_xmp_types types)
{
    vkc_core *core = p->core;
    uint32_t flags = VKC_XMP_FLAGS(types);
    int volatile depth;
    if (parent == NULL)
        depth = 0;
    else if (key != NULL && eq_ci(key, "xmpmeta") && byte_eq(parent->key, "root"))
        depth = 2;
    else if (key != NULL && byte_eq(key, "RDF") && byte_eq(parent->key, "root"))
        depth = 3;
    else
        depth = parent->depth + ((flags & 0x4) ? 0 : 1);
    /* Nesting beyond what any XMP needs is refused, which also bounds every
     * recursive walk over a tree. */
    if (depth > VKC_XMP_MAX_DEPTH + 32) vkc_error(core, 1760, NULL, NULL, NULL, NULL);

    vkc_xmp_tree_node *volatile node =
        (vkc_xmp_tree_node *)vkc_calloc(core, sizeof(vkc_xmp_tree_node), "zorv_vkc_xmp_create_tree_node");
    VKC_TRY(core)
    {
        fill_tree_node(p, node, parent, description, offsets, qname, key, localname, value, flags,
                       VKC_XMP_FLAGS2(types), depth);
    }
    if (VKC_CATCH(core)) {
        free_node_only(core, node);
        vkc_rethrow(core);
    }
    return node;
}

/* Detaches a child from its parent, leaving a NULL slot; 1 when found. */
static int detach_child(vkc_xmp_tree_node *parent, vkc_xmp_tree_node *child)
{
    if (parent == NULL) return 0;
    for (int i = 0; i < parent->nchildren; i++)
        if (parent->children[i] == child) {
            parent->children[i] = NULL;
            return 1;
        }
    return 0;
}

static int child_index(const vkc_xmp_tree_node *parent, const vkc_xmp_tree_node *child)
{
    if (parent == NULL) return -1;
    for (int i = 0; i < parent->nchildren; i++)
        if (parent->children[i] == child) return i;
    return -1;
}

void vkc_xmp_set_uuid(vkc_core *core, vkc_xmp_tree_node *node)
{
    char date[VKC_PDFDATE_SIZE];
    date[0] = 0;
    vkc_get_timestr(core, date, core->kqzrun);
    MD5_CTX ctx;
    unsigned char d[16];
    MD5_Init(&ctx);
    if (node->localname) MD5_Update(&ctx, node->localname, strlen(node->localname));
    MD5_Update(&ctx, date, strlen(date));
    if (!core->kqzrun) {
        /* The time has a resolution of one second: random bytes keep the
         * identifiers of documents made in the same second apart. */
        unsigned char r[16];
        vkc_gen_rand(core, r, sizeof r);
        MD5_Update(&ctx, r, sizeof r);
    }
    MD5_Final(d, &ctx);
    char buf[48];
    int k = snprintf(buf, sizeof buf, "uuid:");
    for (int i = 0; i < 16; i++) {
        k += snprintf(buf + k, sizeof buf - (size_t)k, "%02X", d[i]);
        if (i == 3 || i == 5 || i == 7 || i == 9) buf[k++] = '-';
    }
    buf[k] = 0;
    char *v = xdupn(core, buf, (size_t)k);
    xfree(core, node->value);
    node->value = v;
    node->valuelen = (size_t)k;
}

/* ===================================================================== */
/* Packets                                                                 */
/* ===================================================================== */

static const vkc_xmp_docinfo_property *docinfo_row_by_key(const char *key, const char *prefix)
{
    for (int i = 0; i < XMP_DOCINFO_ROWS; i++) {
        const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
        if (!sem(r->key, key)) continue;
        if (prefix != NULL && !sem(r->prefix, prefix)) continue;
        return r;
    }
    return NULL;
}

const vkc_xmp_docinfo_property *vkc_xmp_find_property_by_key(const char *key, const char *prefix)
{
    if (key == NULL) return NULL;
    return docinfo_row_by_key(key, prefix);
}

const vkc_xmp_docinfo_property *vkc_xmp_find_property_by_entry_ns(const char *xmpname, const char *uri)
{
    if (xmpname == NULL) return NULL;
    for (int i = 0; i < XMP_DOCINFO_ROWS; i++) {
        const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
        if (byte_eq(r->xmpname, xmpname) && (uri == NULL || byte_eq(r->uri, uri))) return r;
    }
    return NULL;
}

static void free_ext_schema(vkc_core *core, vkc_xmp_ext_schema *s)
{
    xfree(core, s->uri);
    xfree(core, s->prefix);
    xfree(core, s->schema);
    for (int i = 0; i < s->nproperties; i++) {
        vkc_xmp_ext_property *q = &s->properties[i];
        xfree(core, q->category);
        xfree(core, q->description);
        xfree(core, q->name);
        xfree(core, q->valuetype);
    }
    xfree(core, s->properties);
    for (int i = 0; i < s->nvaluetypes; i++) {
        vkc_xmp_ext_valuetype *t = &s->valuetypes[i];
        xfree(core, t->description);
        xfree(core, t->uri);
        xfree(core, t->prefix);
        xfree(core, t->type);
        for (int j = 0; j < t->nfields; j++) {
            xfree(core, t->fields[j].description);
            xfree(core, t->fields[j].name);
            xfree(core, t->fields[j].valuetype);
        }
        xfree(core, t->fields);
    }
    xfree(core, s->valuetypes);
}

static void cleanup_parser_state(vkc_xmp_packet *p);

void vkc_xmp_delete_packet(vkc_xmp_packet *p)
{
    if (p == NULL) return;
    vkc_core *core = p->core;
    cleanup_parser_state(p);
    p->aliasrefs = 0;
    if (p->root != NULL) free_subtree(core, p->root);
    p->root = NULL;
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++) xfree(core, p->slots[i].prefixes);
    vkc_xmp_clear_schemas_uri(p);
    for (int i = 0; i < p->ninuse; i++) xfree(core, p->inuse[i]);
    xfree(core, p->inuse);
    for (int i = 0; i < p->ncustomschemas; i++) {
        xfree(core, p->customschemas[i].prefix);
        xfree(core, p->customschemas[i].uri);
    }
    xfree(core, p->customschemas);
    for (int i = 0; i < p->nextschemas; i++) free_ext_schema(core, &p->extschemas[i]);
    xfree(core, p->extschemas);
    xfree(core, p->pdfatext);
    if (p->text) vkc_bs_delete(p->text);
    if (p->scratchuri) vkc_bs_delete(p->scratchuri);
    if (p->scratchlocal) vkc_bs_delete(p->scratchlocal);
    vkc_free(core, p);
}

vkc_xmp_packet *vkc__xmp_create_packet(vkc_core *core, int mode, int pdfalevel, int validation,
                                       int customvalidation, int escapetext, int makeids)
{
    vkc_xmp_packet *volatile pv =
        (vkc_xmp_packet *)vkc_calloc(core, sizeof(vkc_xmp_packet), "zorv_vkc_xmp_create_packet");
    VKC_TRY(core)
    {
        vkc_xmp_packet *p = pv;
        p->core = core;
        p->mode = mode;
        p->pdfalevel = pdfalevel;
        p->validation = validation;
        p->customvalidation = customvalidation;
        p->escapetext = escapetext;
        p->repairmode = 1;
        p->origin = 1;
        p->rdfvaluestate = -1;
        p->lastdepth = 0;
        for (int i = 0; i < 3; i++) p->curoffsets[i] = -1;
        p->pdfatext = xdup(core, (pdfalevel == 2 || pdfalevel == 3) ? "PDF/A-2" : "PDF/A-1");
        p->scratchuri = vkc_bs_new(core);
        p->scratchlocal = vkc_bs_new(core);
        p->text = vkc_bs_new(core);
        for (int i = 0; i < VKC_XMP_NSCHEMAS; i++) {
            const vkc_xmp_standard_schema *row = &vkc_xmp_standard_schemas[i];
            p->slots[i].row = row;
            const char *alias = strcmp(row->prefix, "xmp") == 0       ? " xap"
                                : strcmp(row->prefix, "xmpMM") == 0     ? " xapMM"
                                : strcmp(row->prefix, "xmpRights") == 0 ? " xapRights"
                                                                        : "";
            size_t a = strlen(row->prefix), b = strlen(alias);
            char *l = (char *)vkc_malloc(core, a + b + 1, "zorv_vkc_xmp_create_packet");
            memcpy(l, row->prefix, a);
            memcpy(l + a, alias, b + 1);
            p->slots[i].prefixes = l;
        }
        p->root = vkc_xmp_create_tree_node(p, NULL, NULL, NULL, "root", "root", "root", "root",
                                           VKC_XMP_TYPES(0x40000000, 1));
        vkc_xmp_tree_node *meta = vkc_xmp_create_tree_node(p, p->root, NULL, NULL, "x:xmpmeta", "xmpmeta",
                                                           "xmpmeta", NULL, VKC_XMP_TYPES(0x20000000, 1));
        vkc_xmp_tree_node_add_attribute(p, meta, "xmlns:x", VKC_XMP_NS_META);
        p->rdfnode = vkc_xmp_create_tree_node(p, meta, NULL, NULL, "rdf:RDF", "RDF", "RDF", NULL,
                                              VKC_XMP_TYPES(0x20000000, 1));
        vkc_xmp_tree_node_add_attribute(p, p->rdfnode, "xmlns:rdf", VKC_XMP_NS_RDF);
        vkc_xmp_set_schemas_uri(p, "xml", VKC_XMP_NS_XML);
        p->idsmade = makeids && in_output_mode(p);
        if (p->idsmade) {
            vkc_xmp_set_schemas_uri(p, "xmpMM", NS_XMPMM);
            vkc_xmp_tree_node *d =
                vkc_xmp_create_tree_node(p, p->rdfnode, NULL, NULL, "rdf:Description", "xmpMM", NS_XMPMM,
                                         NS_XMPMM, VKC_XMP_TYPES(0x10000000, 1));
            vkc_xmp_tree_node_add_attribute(p, d, "about", "");
            vkc_xmp_tree_node_add_attribute(p, d, "xmlns:xmpMM", NS_XMPMM);
            static const char *const ids[2] = {"InstanceID", "DocumentID"};
            for (int i = 0; i < 2; i++) {
                const vkc_xmp_docinfo_property *r = docinfo_row_by_key(ids[i], "xmpMM");
                vkc_xmp_tree_node *n = vkc_xmp_create_tree_node(p, d, d, NULL, NULL, r->key, r->xmpname, NULL,
                                                                VKC_XMP_TYPES(r->flags, r->flags2));
                vkc_xmp_set_uuid(core, n);
            }
        }
    }
    if (VKC_CATCH(core)) {
        vkc_xmp_delete_packet(pv);
        vkc_rethrow(core);
    }
    return pv;
}

vkc_xmp_packet *vkc_xmp_create_packet(vkc_core *core, int mode, int pdfalevel, int validation,
                                      int customvalidation, int escapetext)
{
    return vkc__xmp_create_packet(core, mode, pdfalevel, validation, customvalidation, escapetext, 1);
}

vkc_xmp_packet *vkc_xmp_create_empty_packet(vkc_core *core, int mode, int pdfalevel, int validation,
                                            int customvalidation, int escapetext)
{
    return vkc__xmp_create_packet(core, mode, pdfalevel, validation, customvalidation, escapetext, 0);
}

void vkc_xmp_set_validation(vkc_xmp_packet *p, int mode, int pdfalevel, int validation,
                            int customvalidation)
{
    p->mode = mode;
    p->pdfalevel = pdfalevel;
    p->validation = validation;
    p->customvalidation = customvalidation;
}

void vkc_xmp_set_repare_mode(vkc_xmp_packet *p, int value) { p->repairmode = value; }

/* ===================================================================== */
/* Schemas and value types                                                 */
/* ===================================================================== */

void vkc_xmp_find_standard_property(vkc_xmp_packet *p, const char *localname, const char *prefix,
                                    vkc_xmp_types *types)
{
    if (prefix == NULL || localname == NULL) return;
    size_t n = strcspn(prefix, ":");
    int s = find_slot_n(p, prefix, n);
    if (s < 0) return;
    const vkc_xmp_property *e = p->slots[s].row->properties;
    if (e == NULL) return;
    uint32_t rf = 0, rf2 = 1;
    for (; e->name[0] != 0; e++) {
        const char *c = strchr(e->name, ':');
        const char *local = c ? c + 1 : e->name;
        if (strcmp(local, localname) != 0) continue;
        if (level_covered(p, e->levels) && p->customvalidation && in_output_mode(p)) {
            *types = VKC_XMP_TYPES(e->flags, e->flags2);
            return;
        }
        if (e->levels >= p->pdfalevel) {
            rf |= e->flags;
            rf2 |= e->flags2;
        }
    }
    if (rf != 0) *types = VKC_XMP_TYPES(rf, rf2);
}

static int type_text_eq(int row, const char *built, const char *text)
{
    int cs = (vkc_xmp_standard_types_list[row].forms & 0x2) != 0;
    return vkc_xmp_compare_semantic(built, text, cs);
}

int vkc_xmp_is_standard_type_choice(vkc_xmp_packet *p, const char *lead, int row, const char *text)
{
    (void)p;
    if (row < 0 || row >= VKC_XMP_NTYPES || text == NULL) return 0;
    static const struct {
        uint32_t bit;
        const char *words;
    } forms[3] = {{0x10, "Choice of"}, {0x20, "Open Choice of"}, {0x40, "Closed Choice of"}};
    const vkc_xmp_type *t = &vkc_xmp_standard_types_list[row];
    char buf[128];
    for (int i = 0; i < 3; i++) {
        if (!(t->forms & forms[i].bit)) continue;
        snprintf(buf, sizeof buf, "%s%s%s %s", lead ? lead : "", lead ? " " : "", forms[i].words, t->name);
        if (type_text_eq(row, buf, text)) return 1;
    }
    return 0;
}

int vkc_xmp_is_standard_type_container(vkc_xmp_packet *p, int row, const char *text)
{
    (void)p;
    if (row < 0 || row >= VKC_XMP_NTYPES || text == NULL) return 0;
    static const struct {
        uint32_t bit;
        const char *word;
    } forms[3] = {{0x100, "alt"}, {0x200, "bag"}, {0x400, "seq"}};
    const vkc_xmp_type *t = &vkc_xmp_standard_types_list[row];
    char buf[128];
    for (int i = 0; i < 3; i++) {
        if (!(t->forms & forms[i].bit)) continue;
        snprintf(buf, sizeof buf, "%s %s", forms[i].word, t->name);
        if (type_text_eq(row, buf, text)) return 1;
    }
    return 0;
}

int vkc_xmp_is_standard_type(vkc_xmp_packet *p, const char *text)
{
    if (text == NULL) return -1;
    for (int i = 0; i < VKC_XMP_NTYPES; i++) {
        const vkc_xmp_type *t = &vkc_xmp_standard_types_list[i];
        if (type_text_eq(i, t->name, text)) return i;
        if (i >= 3 && i <= 7) continue;
        if (!(i >= 25 && i <= 28)) {
            if (vkc_xmp_is_standard_type_choice(p, NULL, i, text)) return i;
            if ((t->forms & 0x100) && vkc_xmp_is_standard_type_choice(p, "alt", i, text)) return i;
            if (i != 8) {
                if ((t->forms & 0x200) && vkc_xmp_is_standard_type_choice(p, "bag", i, text)) return i;
                if ((t->forms & 0x400) && vkc_xmp_is_standard_type_choice(p, "seq", i, text)) return i;
            }
        }
        if (vkc_xmp_is_standard_type_container(p, i, text)) return i;
    }
    return -1;
}

/* ===================================================================== */
/* Queries                                                                 */
/* ===================================================================== */

static int is_description(const vkc_xmp_tree_node *n) { return (n->flags & 0x10000000) != 0; }
static int is_removed(const vkc_xmp_tree_node *n) { return (n->flags & 0x1) != 0; }

static vkc_xmp_tree_node *find_schema_rec(vkc_xmp_tree_node *node, const char *uri, int *index)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || is_removed(c)) continue;
        if (is_description(c)) {
            if (sem(c->localname, uri)) {
                *index = -1;
                return c;
            }
            int last = -1;
            for (int k = 0; k < c->nschemas; k++)
                if (sem(c->schemas[k].uri, uri)) last = k;
            if (last >= 0) {
                *index = last;
                return c;
            }
        }
        vkc_xmp_tree_node *r = find_schema_rec(c, uri, index);
        if (r != NULL) return r;
    }
    return NULL;
}

vkc_xmp_tree_node *vkc_xmp_find_schema_node_by_URI(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                                   const char *uri, int *index)
{
    int dummy;
    if (index == NULL) index = &dummy;
    *index = -1;
    if (start == NULL) start = p->root;
    if (start == NULL || uri == NULL) return NULL;
    return find_schema_rec(start, uri, index);
}

static int description_has_prefix(const vkc_xmp_tree_node *d, const char *wanted)
{
    if (d == NULL) return 0;
    if (sem(d->key, wanted)) return 1;
    for (int k = 0; k < d->nschemas; k++)
        if (sem(d->schemas[k].prefix, wanted)) return 1;
    return 0;
}

static vkc_xmp_tree_node *uniq_search(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *local,
                                      const char *wanted)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || is_removed(c)) continue;
        if (description_has_prefix(c->description, wanted)) {
            if (sem(c->localname, local)) {
                xname x = xsplit(c->qname);
                int found;
                const char *pf = reg_prefix_n(p, x.uri, x.urilen, &found);
                if (!found ? str_empty(wanted) : (pf == NULL || sem(pf, wanted))) return c;
                continue;
            }
        }
        vkc_xmp_tree_node *r = uniq_search(p, c, local, wanted);
        if (r != NULL) return r;
    }
    return NULL;
}

static vkc_xmp_tree_node *uniq_in_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *localname,
                                          const char *uri)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || is_removed(c)) continue;
        if (is_description(c)) {
            const char *wanted = NULL;
            int hit = 0;
            if (sem(c->localname, uri)) {
                wanted = c->key;
                hit = 1;
            } else {
                for (int k = 0; k < c->nschemas; k++)
                    if (sem(c->schemas[k].uri, uri)) {
                        wanted = c->schemas[k].prefix;
                        hit = 1;
                    }
            }
            if (hit) {
                vkc_xmp_tree_node *r = uniq_search(p, c, localname, wanted ? wanted : "");
                if (r != NULL) return r;
                continue;
            }
        }
        vkc_xmp_tree_node *r = uniq_in_schemas(p, c, localname, uri);
        if (r != NULL) return r;
    }
    return NULL;
}

vkc_xmp_tree_node *vkc_xmp_get_uniq_node(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                         const char *localname, const char *uri)
{
    if (p == NULL || localname == NULL || uri == NULL) return NULL;
    if (start == NULL) start = p->root;
    if (start == NULL) return NULL;
    const char *wanted;
    vkc_xmp_tree_node *from;
    int own = -2;
    if (is_description(start)) {
        if (sem(start->localname, uri)) own = -1;
        for (int k = 0; own == -2 && k < start->nschemas; k++)
            if (sem(start->schemas[k].uri, uri)) own = k;
    }
    if (own != -2) {
        wanted = own >= 0 ? start->schemas[own].prefix : start->key;
        from = start;
    } else {
        /* every description of the namespace in turn: one may declare it
         * without holding the property */
        return uniq_in_schemas(p, start, localname, uri);
    }
    if (wanted == NULL) wanted = "";
    return uniq_search(p, from, localname, wanted);
}

const char *vkc_xmp_get_uniq_node_value(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                        const char *localname, const char *uri)
{
    vkc_xmp_tree_node *n = vkc_xmp_get_uniq_node(p, start, localname, uri);
    if (n == NULL || n->valuelen == 0) return NULL;
    return n->value;
}

vkc_xmp_tree_node *vkc_xmp_find_node_by_entry(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                              const char *localname, const char *prefix)
{
    if (p == NULL || localname == NULL) return NULL;
    if (start == NULL) start = p->root;
    return start ? uniq_search(p, start, localname, prefix ? prefix : "") : NULL;
}

static vkc_xmp_tree_node *entry_search(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *key,
                                       const char *uri)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || is_removed(c)) continue;
        if (c->description != NULL && !(c->flags & 0x70) && sem(c->key, key)) {
            xname x = xsplit(c->qname);
            if ((x.urilen > 0 && uri != NULL && sem_eq(x.uri, x.urilen, uri, strlen(uri), 1)) ||
                (x.urilen == 0 && (c->flags & 0xFF) > 15))
                return c;
        }
        vkc_xmp_tree_node *r = entry_search(p, c, key, uri);
        if (r != NULL) return r;
    }
    return NULL;
}

static vkc_xmp_tree_node *entry_node(vkc_xmp_packet *p, vkc_xmp_tree_node *start, const char *key,
                                     const char *prefix)
{
    if (p == NULL || key == NULL) return NULL;
    const vkc_xmp_docinfo_property *r = docinfo_row_by_key(key, prefix);
    if (r == NULL || r->xmpname[0] == 0) return NULL;
    if (start == NULL) start = p->root;
    if (start == NULL) return NULL;
    return entry_search(p, start, r->key, vkc_xmp_find_schema(p, r->prefix));
}

vkc_xmp_tree_node *vkc_xmp_find_node_by_key(vkc_xmp_packet *p, vkc_xmp_tree_node *start,
                                            const char *key, const char *prefix)
{
    return entry_node(p, start, key, prefix);
}

const char *vkc_xmp_get_entry_value(vkc_xmp_packet *p, const char *key, const char *prefix)
{
    vkc_xmp_tree_node *n = entry_node(p, NULL, key, prefix);
    return n ? n->value : NULL;
}

void vkc_xmp_update_entry_type(vkc_xmp_packet *p, const char *key, const char *prefix, uint32_t clearbits,
                               uint32_t setbits)
{
    vkc_xmp_tree_node *n = entry_node(p, NULL, key, prefix);
    if (n != NULL) n->flags = setbits | (n->flags & ~clearbits);
}

int vkc_xmp_get_offsets(vkc_xmp_packet *p, const char *localname, const char *uri, int64_t *textstart,
                        int64_t *elementend)
{
    vkc_xmp_tree_node *n = vkc_xmp_get_uniq_node(p, NULL, localname, uri);
    if (n == NULL) return 0;
    if (textstart) *textstart = n->offsets[1];
    if (elementend) *elementend = n->offsets[2];
    return n->offsets[1] >= 1 && n->offsets[2] > 0;
}

static void vkc_xmp_get_child_offset(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *local,
                                     const char *uri, vkc_xmp_offset_list *list)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL) continue;
        xname x = xsplit(c->qname);
        if (x.has && sem_eq(x.uri, x.urilen, uri, strlen(uri), 1) && sem(x.local, local) &&
            c->offsets[1] > 0 && c->offsets[2] > 0) {
            grow_array(p->core, (void **)&list->items, &list->capacity, list->count, sizeof(vkc_xmp_offsets), 4,
                       "zorv_vkc_xmp_get_child_offset");
            vkc_xmp_offsets *o = &list->items[list->count++];
            o->start = c->offsets[0];
            o->text = c->offsets[1];
            o->end = c->offsets[2];
        } else {
            vkc_xmp_get_child_offset(p, c, local, uri, list);
        }
    }
}

int vkc_xmp_get_offsets_ex(vkc_xmp_packet *p, const char *localname, const char *uri,
                           vkc_xmp_offset_list *list)
{
    if (p == NULL || localname == NULL || uri == NULL || list == NULL) return 0;
    vkc_xmp_tree_node *s = vkc_xmp_find_schema_node_by_URI(p, NULL, uri, NULL);
    if (s == NULL) return 0;
    vkc_xmp_get_child_offset(p, s, localname, uri, list);
    return list->count > 0;
}

void vkc_xmp_free_offset_list(vkc_core *core, vkc_xmp_offset_list *list)
{
    if (list == NULL) return;
    xfree(core, list->items);
    list->items = NULL;
    list->count = list->capacity = 0;
}

/* ===================================================================== */
/* Single-value updates                                                    */
/* ===================================================================== */

/* Whether a byte may appear in a custom document-information key that is
 * used as an XMP name as it is. */
static int key_char_ok(int c)
{
    if (c >= 'A' && c <= 'Z') return 1;
    if (c >= 'a' && c <= 'z') return 1;
    if (c >= '0' && c <= '9') return 1;
    if (c > 0x20 && c < 0x7F) return c != '"' && c != '&' && c != '\'' && c != '<' && c != '>';
    return 0;
}

void vkc_xmp_check_key(vkc_core *core, const char *key, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        int c = (unsigned char)key[i];
        if (!key_char_ok(c)) {
            char ch[2] = {(char)c, 0};
            vkc_error(core, 1764, ch, key, NULL, NULL);
        }
    }
}

/* Adds the attribute xmlns:prefix (xmlns without prefix) with the URI. */
__attribute__((noinline)) static void add_xmlns_attribute(vkc_xmp_packet *p, vkc_xmp_tree_node *node,
                                                          const char *prefix, const char *uri)
{
    vkc_core *core = p->core;
    if (str_empty(prefix)) {
        vkc_xmp_tree_node_add_attribute(p, node, "xmlns", uri);
        return;
    }
    size_t n = strlen(prefix);
    char *volatile an = (char *)vkc_malloc(core, n + 7, "zorv_vkc_xmp_add_xmlns_attribute");
    memcpy(an, "xmlns:", 6);
    memcpy(an + 6, prefix, n + 1);
    VKC_TRY(core) { vkc_xmp_tree_node_add_attribute(p, node, an, uri); }
    if (VKC_CATCH(core)) {
        vkc_free(core, an);
        vkc_rethrow(core);
    }
    vkc_free(core, an);
}

static void add_attribute_n(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *name, size_t nn,
                            const char *value, size_t vn)
{
    vkc_core *core = p->core;
    char *volatile nm = xdupn(core, name, nn);
    char *volatile val = NULL;
    VKC_TRY(core)
    {
        val = xdupn(core, value, vn);
        vkc_xmp_tree_node_add_attribute(p, node, nm, val);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, nm);
        xfree(core, val);
        vkc_rethrow(core);
    }
    vkc_free(core, nm);
    xfree(core, val);
}

/* Attributes text of name="value" pairs separated by blanks. */
static void add_attributes_text(vkc_xmp_packet *p, vkc_xmp_tree_node *node, const char *text)
{
    const char *s = text;
    while (s && *s) {
        while (*s == ' ') s++;
        const char *eq = strchr(s, '=');
        if (eq == NULL) break;
        const char *vstart;
        const char *q = strchr(eq, '"');
        vstart = q ? q + 1 : eq + 1;
        const char *vend = strchr(vstart, '"');
        if (vend == NULL) vend = vstart + strlen(vstart);
        add_attribute_n(p, node, s, (size_t)(eq - s), vstart, (size_t)(vend - vstart));
        const char *b = strchr(vstart, ' ');
        if (b == NULL) break;
        s = b + 1;
    }
}

/* Builds the temporary tree of one value under temproot and merges it;
 * the caller releases the tree. */
__attribute__((noinline)) static void add_value_work(vkc_xmp_packet *p, vkc_xmp_tree_node **temproot,
                                                     vkc_bs *esc, uint32_t origin, const char *prefix,
                                                     const char *name, const char *rawvalue,
                                                     const char *attributes, uint32_t extra, int savedstate)
{
    vkc_core *core = p->core;
    p->origin = origin;
    /* values are stored as XML text: escaped here, once */
    const char *value = NULL;
    if (rawvalue != NULL) {
        vkc_xml_validate_text(esc, rawvalue, strlen(rawvalue), VKC_XML_ESC_CTRL | VKC_XML_ESC_LINEENDS);
        value = vkc_bs_get_cptr(esc);
    }
    vkc_xmp_types types = VKC_XMP_TYPES(8, 1);
    const char *xmpname = name;
    const vkc_xmp_docinfo_property *row = NULL;
    for (int i = 0; i <= XMP_DOCINFO_ROWS; i++) {
        const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
        if (i == XMP_DOCINFO_ROWS) {
            /* the end row answers an empty or blank name */
            if (vkc_xmp_compare_semantic(name, "", 1)) row = r;
            break;
        }
        if (sem(r->key, name) && sem(r->prefix, prefix)) {
            row = r;
            break;
        }
    }
    if (row == NULL) {
        /* a property named by its XMP name gets the type and key of its
         * row as well, so that it merges like the entry it is */
        for (int i = 0; i < XMP_DOCINFO_ROWS && row == NULL; i++) {
            const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
            if (byte_eq(r->xmpname, name) && sem(r->prefix, prefix)) row = r;
        }
        if (row != NULL) name = row->key;
    }
    if (row != NULL && row->xmpname[0] != 0) {
        types = VKC_XMP_TYPES(row->flags, row->flags2);
        xmpname = row->xmpname;
    } else if (row != NULL) {
        vkc_xmp_check_key(core, name, strlen(name));
        types = VKC_XMP_TYPES(8 | extra, 1);
    } else {
        vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
        vkc_xmp_find_standard_property(p, name, prefix, &t);
        if (VKC_XMP_FLAGS(t) == 1) t = VKC_XMP_TYPES(8, 1);
        types = t | extra;
    }
    /* nothing to add: not allowed in PDF/A, or no name an element can have */
    if (p->customvalidation && !(VKC_XMP_FLAGS2(types) & 0x2)) return;
    if (str_empty(xmpname)) return;
    const char *uri = vkc_xmp_find_schema(p, prefix);
    if (uri == NULL) uri = "";
    *temproot = vkc_xmp_create_tree_node(p, NULL, NULL, NULL, "root", "root", "root", "root",
                                         VKC_XMP_TYPES(0x40000000, 1));
    vkc_xmp_tree_node *d = vkc_xmp_create_tree_node(p, *temproot, NULL, NULL, "rdf:Description", prefix, uri, uri,
                                                    VKC_XMP_TYPES(0x10000000, 1));
    d->depth = 4;
    vkc_xmp_tree_node_add_attribute(p, d, "about", "");
    add_xmlns_attribute(p, d, prefix, uri);
    vkc_xmp_set_schemas_uri(p, prefix, uri);
    uint32_t f = VKC_XMP_FLAGS(types);
    /* without a name of its own the property's expanded name is made from
     * the description's namespace and the local name */
    vkc_xmp_tree_node *prop =
        vkc_xmp_create_tree_node(p, d, d, NULL, NULL, name, xmpname, (f & 0x70) ? NULL : value, types);
    vkc_xmp_tree_node *holder = prop;
    if (f & 0x70) {
        const char *cn = (f & 0x40) ? "rdf:Alt" : (f & 0x10) ? "rdf:Seq" : "rdf:Bag";
        uint32_t cf = (f & ~0x1000u);
        vkc_xmp_tree_node *c =
            vkc_xmp_create_tree_node(p, prop, d, NULL, cn, name, xmpname, NULL, VKC_XMP_TYPES(cf, 1));
        holder = vkc_xmp_create_tree_node(p, c, d, NULL, "rdf:li", name, xmpname, NULL, VKC_XMP_TYPES(0x80, 1));
        if (value != NULL) vkc_xmp_set_node_value(p, holder, value, strlen(value));
        if (attributes == NULL && (f & 0x800)) vkc_xmp_tree_node_add_attribute(p, holder, "xml:lang", "x-default");
    }
    if (attributes != NULL) add_attributes_text(p, holder, attributes);
    p->mergestate = 1;
    vkc_xmp_merge_trees(p, p->root, *temproot);
    vkc_xmp_merge_tree_inside(p, p->root);
    p->mergestate = savedstate;
}

void vkc_xmp_add_value_to_packet(vkc_xmp_packet *p, uint32_t origin, const char *prefix, const char *name,
                                 const char *value, const char *attributes)
{
    vkc_core *core = p->core;
    if (name == NULL) return;
    if (prefix == NULL && p->customvalidation) return;
    /* pdfx is the schema of custom document-information keys, also when
     * named; another prefix without namespace has nothing to hold it */
    if (prefix == NULL || strcmp(prefix, "pdfx") == 0) vkc_xmp_add_schema(p, "pdfx", VKC_XMP_NS_PDFX);
    if (prefix != NULL && vkc_xmp_find_schema(p, prefix) == NULL) return;
    vkc_xmp_tree_node *temproot = NULL;
    int savedstate = p->mergestate;
    vkc_bs *esc = vkc_bs_new(core);
    VKC_TRY(core)
    {
        add_value_work(p, &temproot, esc, origin, prefix ? prefix : "pdfx", name, value, attributes,
                       prefix ? 0 : 0x400000, savedstate);
    }
    if (VKC_CATCH(core)) {
        p->mergestate = savedstate;
        vkc_bs_delete(esc);
        vkc_xmp_release_tree_node(p, temproot);
        vkc_rethrow(core);
    }
    vkc_bs_delete(esc);
    vkc_xmp_release_tree_node(p, temproot);
}

int vkc_xmp_remove_node_from_packet(vkc_xmp_packet *p, const char *uri, const char *localname)
{
    if (p == NULL || uri == NULL) return 0;
    vkc_xmp_tree_node *n = localname ? vkc_xmp_get_uniq_node(p, NULL, localname, uri)
                                     : vkc_xmp_find_schema_node_by_URI(p, NULL, uri, NULL);
    if (n == NULL) return 0;
    if (n->parent == NULL) {
        n->flags = 1;
        n->flags2 = 1;
        return 1;
    }
    if (detach_child(n->parent, n)) vkc_xmp_release_tree_node(p, n);
    return 1;
}

static const char *const xmp_ext_texts[4] = {xmp_ext_pdfx, xmp_ext_pdfvcr, xmp_ext_pdfvt, xmp_ext_pdfua};

void vkc_xmp_switch_standard_mode(vkc_xmp_packet *p, uint32_t modes, int on, int inject)
{
    if (!on) {
        p->standardmodes &= ~modes;
        return;
    }
    p->standardmodes = modes;
    if ((modes & 0x300) != 0x300) return;
    int want[4] = {(modes & 0xF) == 0xF, (modes & 0x10) != 0, (modes & 0x10000) != 0, (modes & 0x100000) != 0};
    for (int i = 0; i < 4; i++) {
        if (!want[i] || p->injected[i]) continue;
        if (inject)
            vkc_xmp_add_xml_to_packet(p, p->origin, xmp_ext_texts[i], strlen(xmp_ext_texts[i]),
                                      "vkc_xmp_invoke_pdfa_extension_schema");
        p->injected[i] = 1;
    }
}

uint32_t vkc_xmp_get_active_standard_mode(vkc_xmp_packet *p) { return p->standardmodes; }

/* ===================================================================== */
/* Parsing                                                                 */
/* ===================================================================== */

/* expat's memory functions carry no user pointer: the packet whose parser
 * is being created, fed or freed is kept here for the duration of the call
 * (saved and restored, so that nested parses of other packets work). */
static thread_local vkc_xmp_packet *xmp_alloc_packet = NULL;

static void *XMLCALL xmp_expat_malloc(size_t size)
{
    vkc_xmp_packet *p = xmp_alloc_packet;
    void *r = vkc_iso_malloc(p->core, size ? size : 1, "zorv_vkc_expat_malloc");
    if (r == NULL) p->failedalloc = size;
    return r;
}

static void *XMLCALL xmp_expat_realloc(void *block, size_t size)
{
    vkc_xmp_packet *p = xmp_alloc_packet;
    void *r = block == NULL ? vkc_iso_malloc(p->core, size ? size : 1, "zorv_vkc_expat_realloc")
                            : vkc_iso_realloc_impl(p->core, block, size ? size : 1, "zorv_vkc_expat_realloc");
    if (r == NULL) p->failedalloc = size;
    return r;
}

static void XMLCALL xmp_expat_free(void *block)
{
    if (block != NULL) vkc_free(xmp_alloc_packet->core, block);
}

static int64_t current_byte_index(vkc_xmp_packet *p)
{
    return p->parser ? (int64_t)XML_GetCurrentByteIndex((XML_Parser)p->parser) : -1;
}

static void parse_position(vkc_xmp_packet *p, char *line, char *col)
{
    XML_Parser ps = (XML_Parser)p->parser;
    snprintf(line, 24, "%lu", ps ? (unsigned long)XML_GetCurrentLineNumber(ps) : 0ul);
    snprintf(col, 24, "%lu", ps ? (unsigned long)XML_GetCurrentColumnNumber(ps) : 0ul);
}

static void free_decls(vkc_xmp_packet *p)
{
    for (int i = 0; i < p->ndecls; i++) {
        xfree(p->core, p->decls[i].prefix);
        xfree(p->core, p->decls[i].uri);
    }
    xfree(p->core, p->decls);
    p->decls = NULL;
    p->ndecls = p->capdecls = 0;
}

static void cleanup_parser_state(vkc_xmp_packet *p)
{
    if (p->parser != NULL) {
        vkc_xmp_packet *saved = xmp_alloc_packet;
        xmp_alloc_packet = p;
        XML_ParserFree((XML_Parser)p->parser);
        xmp_alloc_packet = saved;
        p->parser = NULL;
    }
    if (p->parseroot != NULL) {
        vkc_xmp_tree_node *r = p->parseroot;
        p->parseroot = NULL;
        vkc_xmp_release_tree_node(p, r);
    }
    p->current = NULL;
    p->inextschemas = 0;
    p->nesting = 0;
    free_decls(p);
}

void vkc_expat_cleanup_parser(vkc_xmp_packet *p) { cleanup_parser_state(p); }

static void vkc_expat_start_handler(vkc_xmp_packet *p, const char *prefix, const char *uri);
static void vkc_expat_end_handler(vkc_xmp_packet *p, const char *prefix);
static void vkc_expat_start_element(vkc_xmp_packet *p, const char *name, const char **atts);
static void vkc_expat_end_element(vkc_xmp_packet *p, const char *name);
static void vkc_expat_element_text(vkc_xmp_packet *p, const char *text, size_t len);
static void vkc_expat_instruction(vkc_xmp_packet *p, const char *target, const char *data);

/* The expat callbacks: the work runs inside a try level of its own; an
 * error is recorded, the parser stopped, and the error raised again after
 * XML_Parse has returned.  Nothing unwinds through expat. */
static void stop_on_error(vkc_xmp_packet *p)
{
    p->parsestopped = 1;
    XML_StopParser((XML_Parser)p->parser, XML_FALSE);
}

static void XMLCALL cb_start_ns(void *ud, const XML_Char *prefix, const XML_Char *uri)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_start_handler(p, prefix, uri); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_end_ns(void *ud, const XML_Char *prefix)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_end_handler(p, prefix); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_start(void *ud, const XML_Char *name, const XML_Char **atts)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_start_element(p, name, atts); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_end(void *ud, const XML_Char *name)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_end_element(p, name); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_text(void *ud, const XML_Char *s, int len)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped || len <= 0) return;
    VKC_TRY(p->core) { vkc_expat_element_text(p, s, (size_t)len); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_pi(void *ud, const XML_Char *target, const XML_Char *data)
{
    vkc_xmp_packet *p = (vkc_xmp_packet *)ud;
    if (p->parsestopped) return;
    VKC_TRY(p->core) { vkc_expat_instruction(p, target, data); }
    if (VKC_CATCH(p->core)) stop_on_error(p);
}

static void XMLCALL cb_comment(void *ud, const XML_Char *data)
{
    /* comments are dropped */
    (void)ud;
    (void)data;
}

void vkc_expat_initialize_parser(vkc_xmp_packet *p)
{
    vkc_core *core = p->core;
    cleanup_parser_state(p);
    static const XML_Memory_Handling_Suite suite = {xmp_expat_malloc, xmp_expat_realloc, xmp_expat_free};
    vkc_xmp_packet *saved = xmp_alloc_packet;
    xmp_alloc_packet = p;
    p->failedalloc = 0;
    XML_Parser ps = XML_ParserCreate_MM("UTF-8", &suite, "\x7F");
    xmp_alloc_packet = saved;
    if (ps == NULL) {
        char sz[24];
        snprintf(sz, sizeof sz, "%zu", p->failedalloc);
        vkc_error(core, 1000, "zorv_vkc_expat_initialize_parser", sz, NULL, NULL);
    }
    p->parser = ps;
    p->lastdepth = 0;
    p->parsestopped = 0;
    p->nesting = 0;
    p->parsererror = 0;
    p->inextschemas = 0;
    for (int i = 0; i < 3; i++) p->curoffsets[i] = -1;
    p->parseroot = vkc_xmp_create_tree_node(p, NULL, NULL, p->curoffsets, "root", "root", "root", "root",
                                            VKC_XMP_TYPES(0x40000000, 1));
    p->current = p->parseroot;
    XML_SetUserData(ps, p);
    XML_SetProcessingInstructionHandler(ps, cb_pi);
    XML_SetElementHandler(ps, cb_start, cb_end);
    XML_SetCommentHandler(ps, cb_comment);
    XML_SetCharacterDataHandler(ps, cb_text);
    XML_SetNamespaceDeclHandler(ps, cb_start_ns, cb_end_ns);
}

/* Feeds one chunk; raises what a handler recorded, expat's out-of-memory as
 * 1000 and other parser errors as 1700. */
static void feed_chunk(vkc_xmp_packet *p, const char *data, int n, int final)
{
    vkc_core *core = p->core;
    vkc_xmp_packet *saved = xmp_alloc_packet;
    xmp_alloc_packet = p;
    enum XML_Status st = XML_Parse((XML_Parser)p->parser, data, n, final ? XML_TRUE : XML_FALSE);
    xmp_alloc_packet = saved;
    if (p->parsestopped) vkc_rethrow(core);
    if (st == XML_STATUS_ERROR) {
        enum XML_Error code = XML_GetErrorCode((XML_Parser)p->parser);
        if (code == XML_ERROR_NO_MEMORY) {
            char sz[24];
            snprintf(sz, sizeof sz, "%zu", p->failedalloc);
            vkc_error(core, 1000, "zorv_vkc_expat_malloc", sz, NULL, NULL);
        }
        p->parsererror = (int)code;
        char line[24], col[24];
        parse_position(p, line, col);
        const XML_LChar *msg = XML_ErrorString(code);
        vkc_error(core, 1700, msg ? msg : "unknown error", line, col, NULL);
    }
}

static void merge_parse_tree(vkc_xmp_packet *p)
{
    int saved = p->mergestate;
    p->mergestate = 1;
    vkc_xmp_merge_trees(p, p->root, p->parseroot);
    vkc_xmp_merge_tree_inside(p, p->root);
    p->mergestate = saved;
}

void vkc_xmp_add_xml_to_packet(vkc_xmp_packet *p, uint32_t origin, const char *text, size_t length,
                               const char *label)
{
    vkc_core *core = p->core;
    int volatile savedstate = p->mergestate;
    VKC_TRY(core)
    {
        p->origin = origin;
        vkc_expat_initialize_parser(p);
        if (label != NULL && vkc_logg_is_enabled(core, 3, VKC_LC_XMP))
            vkc_logg_hexdump(core, "Add metadata in zorv_vkc_xmp_add_xml_to_packet()", "\t\t", text, length);
        size_t k = 0;
        for (;;) {
            size_t n = length - k < 2048 ? length - k : 2048;
            int final = length < k + 2048;
            feed_chunk(p, text + k, (int)n, final);
            if (k + 2048 > length) break;
            k += 2048;
        }
        merge_parse_tree(p);
        cleanup_parser_state(p);
    }
    if (VKC_CATCH(core)) {
        p->mergestate = savedstate;
        cleanup_parser_state(p);
        vkc_rethrow(core);
    }
}

int64_t vkc_xmp_add_xmlstream_to_packet(vkc_xmp_packet *p, uint32_t origin, void *opaque, vkc_xmp_read_cb read,
                                        const char *label)
{
    vkc_core *core = p->core;
    (void)label;
    int64_t volatile chunks = 0;
    int volatile savedstate = p->mergestate;
    char *volatile buf = NULL;
    VKC_TRY(core)
    {
        p->origin = origin;
        vkc_expat_initialize_parser(p);
        buf = (char *)vkc_malloc(core, 2048, "zorv_vkc_xmp_add_xmlstream_to_packet");
        int n = read(opaque, buf, 2048);
        if (n > 0) {
            while (n > 0) {
                if (n > 2048) n = 2048;
                feed_chunk(p, buf, n, 0);
                chunks = chunks + 1;
                n = read(opaque, buf, 2048);
            }
            /* The parse is always finished after the last read, whatever the
             * length of the last chunk: a truncated packet must fail. */
            feed_chunk(p, "", 0, 1);
            merge_parse_tree(p);
        }
        cleanup_parser_state(p);
        vkc_free(core, buf);
        buf = NULL;
    }
    if (VKC_CATCH(core)) {
        p->mergestate = savedstate;
        xfree(core, buf);
        cleanup_parser_state(p);
        vkc_rethrow(core);
    }
    return chunks * 2048;
}

int vkc_xmp_is_fatal_error_to_skip_XMP(vkc_xmp_packet *p)
{
    return p != NULL && (p->parsererror == XML_ERROR_NO_ELEMENTS || p->parsererror == VKC_XMP_ERROR_TOO_DEEP);
}

static int is_rdf_uri_n(const char *uri, size_t n)
{
    static const size_t rl = sizeof(VKC_XMP_NS_RDF) - 1;
    if (n != rl) return 0;
    for (size_t i = 0; i < n; i++)
        if (ascii_lower((unsigned char)uri[i]) != ascii_lower((unsigned char)VKC_XMP_NS_RDF[i])) return 0;
    return 1;
}

/* Prefix of an element or attribute name for the parser: "rdf" for the RDF
 * namespace, the registered prefix otherwise, "" without namespace. */
static const char *name_prefix(vkc_xmp_packet *p, const xname *x)
{
    if (!x->has) return "";
    if (is_rdf_uri_n(x->uri, x->urilen)) return "rdf";
    return reg_prefix_text_n(p, x->uri, x->urilen);
}

int vkc_xmp_get_compare_extension(vkc_xmp_packet *p, const char *name, const char *text)
{
    if (name == NULL || text == NULL) return 0;
    xname x = xsplit(name);
    if (!x.has) return 0;
    const char *colon = strchr(text, ':');
    if (colon == NULL) return 0;
    const char *pf = reg_prefix_text_n(p, x.uri, x.urilen);
    size_t pn = (size_t)(colon - text);
    return strlen(pf) == pn && memcmp(pf, text, pn) == 0 && strcmp(x.local, colon + 1) == 0;
}

static void vkc_expat_start_handler(vkc_xmp_packet *p, const char *prefix, const char *uri)
{
    vkc_core *core = p->core;
    if (uri == NULL) return;
    const char *pf = prefix;
    int activated = 0;
    char buf[300];
    if (strcmp(uri, VKC_XMP_NS_RDF) == 0 || strcmp(uri, VKC_XMP_NS_META) == 0) {
        activated = 1;
    } else if (!str_empty(prefix)) {
        pf = vkc_xmp_fix_pdfa_schema_name(p, prefix, NULL);
        if (standard_row_of_uri(uri) >= 0) {
            const char *q = prefix;
            vkc_xmp_is_standard_schema_custom_prefix(p, &q, uri, NULL);
            pf = q;
        }
        int conflict = 0;
        for (int i = 0; i < p->ndecls; i++)
            if (byte_eq(p->decls[i].prefix, pf) && !byte_eq(p->decls[i].uri, uri)) conflict = 1;
        if (conflict) {
            /* the same prefix for another namespace: the first free
             * prefix_1 .. prefix_100 */
            for (int k = 1; k <= 100; k++) {
                snprintf(buf, sizeof buf, "%.255s_%d", pf, k);
                int used = 0;
                for (int i = 0; i < p->ndecls; i++)
                    if (byte_eq(p->decls[i].prefix, buf)) used = 1;
                if (!used) break;
            }
            pf = buf;
        }
    } else {
        pf = strcmp(uri, VKC_XMP_NS_PDFX) == 0 ? "pdfx" : NULL;
    }
    grow_array(core, (void **)&p->decls, &p->capdecls, p->ndecls, sizeof(vkc_xmp_rdfschema), 8,
               "zorv_vkc_expat_start_handler");
    vkc_xmp_rdfschema *d = &p->decls[p->ndecls];
    memset(d, 0, sizeof *d);
    d->depth = p->current ? p->current->depth : 0;
    d->activated = activated;
    d->consumed = activated;
    /* counted before its strings are copied, so that a failed copy is
     * freed with the other declarations */
    p->ndecls++;
    d->prefix = xdup(core, pf);
    d->uri = xdup(core, uri);
    vkc_xmp_set_schemas_uri(p, pf, uri);
}

static void vkc_expat_end_handler(vkc_xmp_packet *p, const char *prefix)
{
    (void)prefix;
    for (int i = p->ndecls - 1; i >= 0; i--)
        if (!p->decls[i].consumed) {
            p->decls[i].consumed = 1;
            return;
        }
}

void vkc_xmp_activate_step_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *node, int flag)
{
    for (int i = 0; i < p->ndecls; i++) {
        vkc_xmp_rdfschema *d = &p->decls[i];
        if (d->consumed) continue;
        if (d->activated && !(flag == 0 && d->depth <= 2)) continue;
        d->activated = 1;
        const char *pf = d->prefix;
        if (str_empty(pf)) pf = reg_prefix_text(p, d->uri);
        add_xmlns_attribute(p, node, pf, d->uri);
    }
}

static int decl_has_uri_n(vkc_xmp_packet *p, const char *uri, size_t n)
{
    for (int i = 0; i < p->ndecls; i++)
        if (strlen(p->decls[i].uri) == n && memcmp(p->decls[i].uri, uri, n) == 0) return 1;
    return 0;
}

static int is_meta_or_root(const vkc_xmp_tree_node *n) { return (n->flags & 0x60000000) != 0; }

static void raise_1757(vkc_xmp_packet *p, const char *local)
{
    char line[24], col[24];
    parse_position(p, line, col);
    vkc_error(p->core, 1757, local, line, col, NULL);
}

static void raise_wrong_list(vkc_xmp_packet *p, const char *name, const char *schema, const char *must)
{
    vkc_error(p->core, p->customvalidation ? 1708 : 1710, name ? name : "", schema ? schema : "", must, NULL);
}

void vkc_xmp_fake_container(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    uint32_t f = node->flags;
    const char *cn = (f & 0x40) ? "rdf:Alt" : (f & 0x20) ? "rdf:Bag" : (f & 0x10) ? "rdf:Seq" : NULL;
    if (!p->repairmode) {
        const char *uri = node->description ? node->description->localname : "";
        raise_wrong_list(p, node->localname, uri, cn ? cn : "?");
    }
    if (cn == NULL || !(f & 0x1000)) return;
    vkc_xmp_tree_node *c = vkc_xmp_create_tree_node(p, node, node->description, node->offsets, cn, node->key,
                                                    node->localname, NULL, VKC_XMP_TYPES(f & ~0x1000u, 1));
    vkc_xmp_tree_node *li = vkc_xmp_create_tree_node(p, c, node->description, node->offsets, "rdf:li", node->key,
                                                     node->localname, NULL, VKC_XMP_TYPES(0x80, 1));
    li->value = node->value;
    li->valuelen = node->valuelen;
    node->value = NULL;
    node->valuelen = 0;
    if (f & 0x800) vkc_xmp_tree_node_add_attribute(p, li, "xml:lang", "x-default");
}

void vkc_xmp_check_node_data_validation(vkc_xmp_packet *p, vkc_xmp_tree_node *desc, vkc_xmp_tree_node *cur,
                                        const char **qname, const char *localname, vkc_xmp_types *types);

/* Type of a property element or attribute: the document-information row,
 * else the schema tables, else a replaceable text of no schema. */
static void property_type(vkc_xmp_packet *p, const xname *x, const char *prefix, vkc_xmp_tree_node *desc,
                          uint32_t deflt, vkc_xmp_types *types, const char **key, int *noqname)
{
    const char *duri = desc ? desc->localname : NULL;
    *noqname = 0;
    for (int i = 0; i < XMP_DOCINFO_ROWS; i++) {
        const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
        if (!byte_eq(r->xmpname, x->local)) continue;
        if (x->has) {
            if (!(strlen(r->uri) == x->urilen && memcmp(r->uri, x->uri, x->urilen) == 0)) continue;
        } else if (duri != NULL && !byte_eq(r->uri, duri)) {
            continue;
        }
        *types = VKC_XMP_TYPES(r->flags, r->flags2);
        *key = r->key;
        return;
    }
    if (!str_empty(prefix)) {
        vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
        vkc_xmp_find_standard_property(p, x->local, prefix, &t);
        if (VKC_XMP_FLAGS(t) == 1) t = VKC_XMP_TYPES(deflt, VKC_XMP_FLAGS2(t));
        *types = t;
        return;
    }
    *types = VKC_XMP_TYPES(deflt, 1);
    *noqname = 1;
    *key = desc ? desc->key : NULL;
}

static void store_escaped_value(vkc_xmp_packet *p, vkc_xmp_tree_node *n, const char *text, size_t len)
{
    vkc_bs *volatile bs = vkc_bs_new(p->core);
    VKC_TRY(p->core)
    {
        vkc_xml_validate_text(bs, text, len, VKC_XML_ESC_CTRL);
        vkc_xmp_set_node_value(p, n, vkc_bs_get_cptr(bs), bs->len);
    }
    if (VKC_CATCH(p->core)) {
        vkc_bs_delete(bs);
        vkc_rethrow(p->core);
    }
    vkc_bs_delete(bs);
}

static void process_attributes(vkc_xmp_packet *p, int descflag, const char *elemname, const char *prefix,
                               const char **atts, int parsetypeseen)
{
    vkc_core *core = p->core;
    vkc_xmp_tree_node *node = p->current;
    int madeprop = 0;
    for (int i = 0; atts != NULL && atts[i] != NULL; i += 2) {
        const char *name = atts[i];
        const char *value = atts[i + 1] ? atts[i + 1] : "";
        if (!descflag) {
            if (elemname != NULL && eq_ci(name, elemname)) {
                vkc_expat_element_text(p, value, strlen(value));
                continue;
            }
            if (byte_eq(node->qname, "rdf:RDF")) continue;
            if (node->description == NULL || byte_eq(node->qname, "x:xmpmeta")) {
                vkc_xmp_tree_node_add_attribute(p, node, name, value);
                continue;
            }
        }
        xname x = xsplit(name);
        const char *apfx = !x.has ? "rdf" : name_prefix(p, &x);
        if (strcmp(apfx, "rdf") == 0 || (!descflag && strcmp(apfx, "xml") == 0)) {
            int about = strcmp(x.local, "about") == 0 && strcmp(apfx, "rdf") == 0;
            vkc_xmp_tree_node_add_attribute(p, node, name, about ? "" : value);
            if (strcmp(apfx, "rdf") == 0 && strcmp(x.local, "parseType") == 0) {
                parsetypeseen = 1;
                if (strcmp(value, "Resource") == 0) node->flags |= 0x8000;
            }
            continue;
        }
        vkc_xmp_tree_node *desc = descflag ? node : node->description;
        vkc_xmp_types types;
        const char *key = x.local;
        int noqname;
        property_type(p, &x, apfx, desc, 0x400008, &types, &key, &noqname);
        if (noqname) key = prefix;
        const char *qn = noqname ? NULL : name;
        vkc_xmp_check_node_data_validation(p, desc, node, &qn, x.local, &types);
        vkc_xmp_tree_node *child = vkc_xmp_create_tree_node(p, node, desc, p->curoffsets, qn, key, x.local, NULL, types);
        if (child->flags & 0x100) {
            if (!(child->flags & 0x1070)) {
                char *conv = NULL;
                vkc_xmp_convert_date(core, &conv, value, 0);
                child->value = conv;
                child->valuelen = conv ? strlen(conv) : 0;
            }
        } else {
            store_escaped_value(p, child, value, strlen(value));
        }
        if (child->flags & 0x1000) vkc_xmp_fake_container(p, child);
        madeprop = 1;
    }
    if (madeprop && !parsetypeseen) vkc_xmp_tree_node_add_attribute(p, node, "rdf:parseType", "Resource");
    if (descflag) vkc_xmp_activate_step_schemas(p, node, 0);
}

static void start_description(vkc_xmp_packet *p, const char **atts)
{
    vkc_core *core = p->core;
    vkc_xmp_tree_node *cur = p->current;
    vkc_xmp_tree_node *made = NULL;
    int n = p->ndecls;
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < p->ndecls; i++) {
            vkc_xmp_rdfschema *d = &p->decls[i];
            if (d->consumed) continue;
            if (pass == 0 && !(d->depth >= 3 && !d->activated)) continue;
            if (pass == 1 && !(d->depth < 3 && (i >= n - 2 || cur->depth < 4))) continue;
            const char *opfx = d->prefix, *ouri = d->uri;
            vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
            vkc_xmp_analyze_schema(p, d->prefix, d->uri, &opfx, &ouri, &t);
            if (VKC_XMP_FLAGS(t) == 1 || byte_eq(opfx, "rdf") || ouri == NULL) continue;
            if (p->current->depth < 3) {
                vkc_warning(core, 1748, NULL, NULL, NULL, NULL);
                vkc_xmp_tree_node *rdf = vkc_xmp_create_tree_node(p, p->current, NULL, NULL, "rdf:RDF", "RDF", "RDF",
                                                                  NULL, VKC_XMP_TYPES(0x20000000, 1));
                vkc_xmp_tree_node_add_attribute(p, rdf, "xmlns:rdf", VKC_XMP_NS_RDF);
                p->current = rdf;
                cur = rdf;
            }
            if (made == NULL) {
                if (is_description(p->current) && p->validation > 1)
                    vkc_error(core, 1746, opfx, NULL, NULL, NULL);
                made = vkc_xmp_create_tree_node(p, p->current, NULL, p->curoffsets, "rdf:Description", opfx, ouri,
                                                ouri, t);
                p->current = made;
            } else {
                vkc_xmp_add_multichema_name(p, made, opfx, ouri);
            }
        }
    }
    if (made != NULL) {
        process_attributes(p, 1, NULL, made->key, atts, 0);
        return;
    }
    if (is_description(cur) && p->validation > 1) vkc_error(core, 1744, NULL, NULL, NULL, NULL);
    vkc_xmp_tree_node *ph;
    vkc_xmp_tree_node *pd = cur->description ? cur->description : cur;
    if ((p->origin & 0x40000) && cur->depth == 3)
        ph = vkc_xmp_create_tree_node(p, cur, NULL, p->curoffsets, "rdf:Description", "Description", "Description",
                                      NULL, VKC_XMP_TYPES(0x10000000, 1));
    else
        ph = vkc_xmp_create_tree_node(p, cur, pd, p->curoffsets, "rdf:Description", "Description", "Description",
                                      NULL, VKC_XMP_TYPES(1, 1));
    p->current = ph;
    if (!p->inextschemas) {
        for (int i = 0; atts != NULL && atts[i] != NULL; i += 2)
            vkc_xmp_tree_node_add_attribute(p, ph, atts[i], atts[i + 1]);
    } else if (atts != NULL && atts[0] != NULL) {
        ph->flags = 0x2000;
        process_attributes(p, 0, ph->qname, ph->key, atts, 1);
    }
}

static void vkc_expat_start_element(vkc_xmp_packet *p, const char *name, const char **atts)
{
    vkc_core *core = p->core;
    if (++p->nesting > VKC_XMP_MAX_DEPTH) {
        /* Deeper nesting than any XMP needs: refused before it can grow the
         * tree, as an error the caller may skip like an empty packet. */
        char line[24], col[24];
        parse_position(p, line, col);
        p->parsererror = VKC_XMP_ERROR_TOO_DEEP;
        vkc_error(core, 1700, "elements nested too deeply", line, col, NULL);
    }
    p->curoffsets[0] = current_byte_index(p);
    p->curoffsets[1] = p->curoffsets[2] = -1;
    xname x = xsplit(name);
    const char *prefix = name_prefix(p, &x);
    const char *local = x.local;
    vkc_xmp_tree_node *cur = p->current;
    if (eq_ci(prefix, "rdf") && eq_ci(local, "Description")) {
        start_description(p, atts);
        return;
    }
    /* step 4: elements outside any description */
    if (cur->depth < 4 && !eq_ci(local, "RDF") && !eq_ci(local, "xapmeta") && !eq_ci(local, "xmpmeta")) {
        if (!x.has || !decl_has_uri_n(p, x.uri, x.urilen)) raise_1757(p, local);
        vkc_error(core, 1761, local, NULL, NULL, NULL);
    }
    /* step 5: namespaces declared on a property element */
    int newest = -1;
    for (int i = p->ndecls - 1; i >= 0; i--)
        if (!p->decls[i].consumed && !p->decls[i].activated && p->decls[i].depth >= 3) {
            newest = i;
            break;
        }
    if (newest >= 0) {
        vkc_xmp_tree_node *made = NULL;
        vkc_xmp_tree_node *target = cur->description;
        int makedesc = cur->description == NULL || cur->description->depth < 4;
        for (int i = newest; i >= 0; i--) {
            vkc_xmp_rdfschema *d = &p->decls[i];
            if (d->consumed || d->depth < 3) continue;
            if (d->activated) break;
            const char *opfx = d->prefix, *ouri = d->uri;
            vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
            vkc_xmp_analyze_schema(p, d->prefix, d->uri, &opfx, &ouri, &t);
            if (makedesc && made == NULL) {
                made = vkc_xmp_create_tree_node(p, cur, NULL, p->curoffsets, "rdf:Description", opfx, ouri, ouri, t);
                if (cur->flags == 1 && byte_eq(cur->key, "Description")) {
                    for (int k = 0; k < cur->nattrs; k++)
                        vkc_xmp_tree_node_add_attribute(p, made, cur->attrs[k].name, cur->attrs[k].value);
                } else {
                    vkc_xmp_tree_node_add_attribute(p, made, "about", "");
                }
                target = made;
            } else if (target != NULL) {
                vkc_xmp_add_multichema_name(p, target, opfx, ouri);
            }
        }
        if (target != NULL) vkc_xmp_activate_step_schemas(p, target, 1);
        if (made != NULL) {
            for (int i = 0; i < p->ndecls; i++) {
                vkc_xmp_rdfschema *d = &p->decls[i];
                if (d->consumed && d->depth < 3 && x.has && strlen(d->uri) == x.urilen &&
                    memcmp(d->uri, x.uri, x.urilen) == 0) {
                    d->consumed = 0;
                    d->activated = 0;
                    break;
                }
            }
            vkc_xmp_activate_step_schemas(p, made, 1);
            p->current = made;
            cur = made;
        }
    }
    /* step 6: kind and names of the new node */
    vkc_xmp_types types = VKC_XMP_TYPES(1, 1);
    const char *key = local;
    const char *nlocal = local;
    const char *qconst = NULL; /* a plain name */
    int useexpanded = 0;
    uint32_t kind = 0;
    if (eq_ci(prefix, "rdf")) {
        if (eq_ci(local, "Alt")) kind = 0x40;
        else if (eq_ci(local, "Bag")) kind = 0x20;
        else if (eq_ci(local, "Seq")) kind = 0x10;
    }
    if (kind != 0) {
        /* a container of another kind than its array property requires is
         * turned into the required kind in repair mode */
        if ((cur->flags & 0x1000) && (cur->flags & 0x70) && !(cur->flags & kind) &&
            (p->repairmode || p->validation < 2))
            kind = cur->flags & 0x70;
        kind = (kind & 0x40) ? 0x40 : (kind & 0x10) ? 0x10 : 0x20;
        qconst = kind == 0x40 ? "rdf:Alt" : kind == 0x20 ? "rdf:Bag" : "rdf:Seq";
        /* only the value-type bits of the holder: a container directly in a
         * description (not a valid form) must not become a description */
        types = VKC_XMP_TYPES((cur->flags & ~(0x1000u | 0x70u | 0xF0000007u)) | kind, 1);
        key = cur->key;
        nlocal = cur->localname;
    } else if (cur->flags & 0x70) {
        qconst = "rdf:li";
        types = VKC_XMP_TYPES(0x80, 1);
        if (eq_ci(local, "li") && eq_ci(prefix, "rdf")) {
            key = cur->key;
            nlocal = cur->localname;
        } else if (p->repairmode || p->validation < 2) {
            nlocal = "li";
            key = cur->key;
        } else {
            raise_wrong_list(p, cur->localname, cur->description ? cur->description->key : "", "rdf:li");
        }
        p->rdfvaluestate = 0;
    } else if (eq_ci(local, "xapmeta") || eq_ci(local, "xmpmeta")) {
        qconst = "x:xmpmeta";
        nlocal = key = "xmpmeta";
        types = VKC_XMP_TYPES(0x20000000, 1);
    } else if (eq_ci(local, "RDF")) {
        qconst = "rdf:RDF";
        nlocal = key = "RDF";
        types = VKC_XMP_TYPES(0x20000000, 1);
    } else {
        if (x.has && decl_has_uri_n(p, x.uri, x.urilen) && is_meta_or_root(cur))
            vkc_error(core, 1761, local, NULL, NULL, NULL);
        if (is_meta_or_root(cur) || cur->description == NULL) raise_1757(p, local);
        int noqname;
        property_type(p, &x, prefix, cur->description, 0x402008, &types, &key, &noqname);
        useexpanded = !noqname;
    }
    /* step 7 */
    if (eq_ci(prefix, "rdf") && strcmp(local, "value") == 0 && p->rdfvaluestate == 0) p->rdfvaluestate = 1;
    const char *qn = useexpanded ? name : qconst;
    /* step 8: schema check */
    vkc_xmp_check_node_data_validation(p, cur->description, cur, &qn, nlocal, &types);
    /* step 9: a repeated property: the later occurrence wins (the query
     * neither allocates nor touches the scratch string holding the URI) */
    if (x.has && is_description(cur)) {
        vkc_xmp_tree_node *earlier = vkc_xmp_get_uniq_node(p, cur, local, xname_uri(p, &x));
        if (earlier != NULL && earlier->parent == cur) earlier->flags2 |= 0x40000000;
    }
    /* step 10 */
    vkc_xmp_tree_node *node =
        vkc_xmp_create_tree_node(p, cur, cur->description, p->curoffsets, qn, key, nlocal, NULL, types);
    p->current = node;
    if (vkc_xmp_get_compare_extension(p, node->qname, "pdfaExtension:schemas")) p->inextschemas = 1;
    /* step 11 */
    process_attributes(p, 0, node->qname, prefix, atts, 0);
}

static void build_ext_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *prop);

static void vkc_expat_end_element(vkc_xmp_packet *p, const char *name)
{
    (void)name;
    vkc_core *core = p->core;
    vkc_xmp_tree_node *node = p->current;
    if (p->nesting > 0) p->nesting--;
    if (node == NULL) return;
    p->curoffsets[2] = current_byte_index(p);
    node->offsets[2] = p->curoffsets[2];
    if (node->valuelen > 0) {
        const char *v = node->value;
        size_t len = node->valuelen;
        char *conv = NULL;
        if (len >= 8 && len < 0x7FFFFFFF && (memcmp(v, "\\376\\377", 8) == 0 || memcmp(v, "\\377\\376", 8) == 0)) {
            /* UTF-16 written as backslash escapes; the result is temporary
             * memory, so that nothing leaks when storing it fails */
            int outfmt = VKC_TF_UTF8, outlen = 0;
            vkc_char_callback cb;
            vkc_init_char_callback(&cb);
            if (vkc_convert_string(core, VKC_TF_AUTO, 0, NULL, &cb, v, (int)len, &outfmt, NULL, &conv, &outlen,
                                   VKC_CONV_BACKSLASH | VKC_CONV_NOBOM | VKC_CONV_TMPMEM, 0) == 0 &&
                conv != NULL) {
                v = conv;
                len = (size_t)outlen;
            } else {
                conv = NULL;
            }
        }
        if (p->escapetext) store_escaped_value(p, node, v, len);
        else if (conv != NULL) vkc_xmp_set_node_value(p, node, v, len);
        if (conv != NULL) vkc_free_tmp(core, conv);
    }
    if (node->nchildren == 0 && (node->flags & 0x1000)) vkc_xmp_fake_container(p, node);
    if ((node->flags & 0x80) && p->rdfvaluestate != -1) p->rdfvaluestate = -1;
    if (node->flags == 1 && byte_eq(node->key, "Description") && node->parent != NULL) {
        vkc_xmp_tree_node *parent = node->parent;
        for (int i = 0; i < node->nchildren; i++)
            if (node->children[i] != NULL) vkc_xmp_append_tree_node(p, parent, node->children[i]);
        if (!(parent->flags & 0x70000000)) {
            int has = 0;
            for (int i = 0; i < parent->nattrs; i++)
                if (byte_eq(parent->attrs[i].name, "rdf:parseType")) has = 1;
            if (!has) vkc_xmp_tree_node_add_attribute(p, parent, "rdf:parseType", "Resource");
        }
    }
    if (node->parent != NULL) p->current = node->parent;
    p->lastdepth = node->depth;
    vkc_xmp_tree_node *c = p->current;
    if (c != NULL && vkc_xmp_get_compare_extension(p, c->qname, "pdfaExtension:schemas")) {
        p->inextschemas = 0;
        build_ext_schemas(p, c);
    }
}

static void vkc_expat_element_text(vkc_xmp_packet *p, const char *text, size_t len)
{
    vkc_xmp_tree_node *node = p->current;
    if (node == NULL) return;
    uint32_t t = node->flags & 0xFF8;
    if (t == 0 || (node->flags & 0x8000)) {
        for (size_t i = 0; i < len; i++) {
            unsigned char c = (unsigned char)text[i];
            if ((node->flags & 0x8000) && c > 0x20) {
                xname x = xsplit(node->qname);
                const char *pf = reg_prefix_text_n(p, x.uri, x.urilen);
                vkc_error(p->core, 1736, pf, node->key ? node->key : "",
                          node->description && node->description->key ? node->description->key : "", NULL);
            }
            if (t == 0 && !(c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r'))
                vkc_error(p->core, 1752, node->qname ? node->qname : "", NULL, NULL, NULL);
        }
        return;
    }
    if (node->offsets[1] < 0) {
        node->offsets[1] = current_byte_index(p);
        p->curoffsets[1] = node->offsets[1];
    }
    append_value(p, node, text, len);
}

static void vkc_expat_instruction(vkc_xmp_packet *p, const char *target, const char *data)
{
    if (target == NULL) return;
    if (eq_ci(target, "xpacket") && data != NULL &&
        (vkc_strincmp_a(data, "begin=", 6) == 0 || vkc_strincmp_a(data, "end=", 4) == 0))
        return;
    vkc_xmp_tree_node *cur = p->current;
    if (cur == NULL) return;
    vkc_xmp_create_tree_node(p, cur, cur->description, p->curoffsets, target, target, target, data,
                             VKC_XMP_TYPES(0x4, 1));
}

/* ===================================================================== */
/* Validation and PDF/A extension schemas                                  */
/* ===================================================================== */

static int pdfa_checking(const vkc_xmp_packet *p) { return p->customvalidation && in_output_mode(p); }

/* Whether an extension-schema record describes a namespace: as its own
 * namespace or as that of one of its value types. */
static int record_answers(const vkc_xmp_ext_schema *r, const char *uri, size_t n)
{
    if (r->uri != NULL && sem_eq(r->uri, strlen(r->uri), uri, n, 1)) return 1;
    for (int i = 0; i < r->nvaluetypes; i++)
        if (r->valuetypes[i].uri != NULL && sem_eq(r->valuetypes[i].uri, strlen(r->valuetypes[i].uri), uri, n, 1))
            return 1;
    return 0;
}

static const vkc_xmp_ext_schema *answering_record_n(const vkc_xmp_packet *p, const char *uri, size_t n)
{
    if (uri == NULL) return NULL;
    for (int i = 0; i < p->nextschemas; i++)
        if (record_answers(&p->extschemas[i], uri, n)) return &p->extschemas[i];
    return NULL;
}

static const vkc_xmp_ext_schema *answering_record(const vkc_xmp_packet *p, const char *uri)
{
    return uri ? answering_record_n(p, uri, strlen(uri)) : NULL;
}

void vkc_xmp_analyze_schema(vkc_xmp_packet *p, const char *prefixtext, const char *uri, const char **outprefix,
                            const char **outuri, vkc_xmp_types *types)
{
    const char *rpfx = prefixtext, *ruri = uri;
    uint32_t marks = 0;
    const char *colon = prefixtext ? strchr(prefixtext, ':') : NULL;
    const char *pt = colon ? colon + 1 : prefixtext;
    const char *canon = vkc_xmp_fix_pdfa_schema_name(p, pt, &marks);
    rpfx = canon;
    int suspect = 0;
    const char *known = canon ? vkc_xmp_find_schema(p, canon) : NULL;
    if (known != NULL) {
        if (sem(known, uri)) {
            /* the schema of the prefix */
        } else if ((marks & 0x4) && p->validation > 1) {
            vkc_error(p->core, 1724, canon, NULL, NULL, NULL);
        } else if (str_empty(uri) || is_standard_prefix(canon)) {
            /* kept as declared */
        } else {
            suspect = 1;
        }
    } else {
        const char *q = canon;
        const char *stdu = uri ? vkc_xmp_is_standard_schema_custom_prefix(p, &q, uri, NULL) : NULL;
        if (stdu != NULL) {
            rpfx = q;
            if (colon == NULL) {
                uint32_t m2 = 0;
                vkc_xmp_fix_pdfa_schema_name(p, q, &m2);
                marks |= m2;
            }
        }
        if ((marks & 0x4) && p->validation > 1)
            vkc_error(p->core, 1726, prefixtext ? prefixtext : "", NULL, NULL, NULL);
        if (stdu != NULL) {
            ruri = stdu;
        } else if (str_empty(canon)) {
            ruri = NULL;
        } else if (uri != NULL) {
            vkc_xmp_add_schema(p, canon, uri);
            if (p->customvalidation && p->mode == 1 && answering_record(p, uri) == NULL) suspect = 1;
        }
    }
    if (suspect) {
        p->validationpending = 1;
        if (p->rdfvaluestate <= 0) marks |= 0x20;
    }
    vkc_xmp_types t = VKC_XMP_TYPES(0x10000000, marks);
    if (types) *types = t;
    if (outprefix) *outprefix = rpfx;
    if (outuri) *outuri = ruri;
}

static void mark_suspected(vkc_xmp_packet *p, vkc_xmp_tree_node *desc, vkc_xmp_types *types)
{
    p->validationpending = 1;
    if (p->rdfvaluestate <= 0) {
        if (desc) desc->flags2 |= 0x20;
        *types |= VKC_XMP_TYPES(0, 0x20);
    }
}

/* Prefix for messages: registered prefix of the name's URI, of the
 * parent's name when the name has none, else the given key. */
static const char *message_prefix(vkc_xmp_packet *p, const char *qname, const vkc_xmp_tree_node *parent,
                                  const char *key)
{
    xname x = xsplit(qname);
    if (!x.has && parent != NULL) x = xsplit(parent->qname);
    if (x.has) {
        const char *pf = reg_prefix_text_n(p, x.uri, x.urilen);
        if (!str_empty(pf)) return pf;
    }
    return key ? key : "";
}

static void report_error(vkc_xmp_packet *p, int code, const char *key, const vkc_xmp_tree_node *parent,
                         const char *qname, const char *localname)
{
    vkc_core *core = p->core;
    if (p->validation <= 1 || code == 0) return;
    const char *pf = message_prefix(p, qname, parent, key);
    xname x = xsplit(qname);
    const char *local = localname ? localname : x.local;
    switch (code) {
    case -1: vkc_error(core, 1706, local, pf, NULL, NULL);
    case -2: {
        const char *u = x.has ? xname_uri(p, &x) : (parent && parent->description ? parent->description->localname : "");
        vkc_error(core, 1704, u ? u : "", NULL, NULL, NULL);
    }
    case -4: vkc_error(core, 1732, pf, x.local, key ? key : "", pf);
    case -5: {
        uint32_t f = parent ? parent->flags : 0;
        const char *must = (f & 0x40) ? "alt" : (f & 0x20) ? "bag" : (f & 0x10) ? "seq" : (f & 0x8) ? "Text" : "?";
        vkc_error(core, p->customvalidation ? 1708 : 1710, local, pf, must, NULL);
    }
    case -6: vkc_error(core, 1728, pf, x.local, pf, NULL);
    case -7: vkc_error(core, 1730, pf, x.local, pf, NULL);
    case -8: vkc_error(core, 1734, pf, x.local, NULL, NULL);
    case -9: vkc_error(core, 1726, pf, NULL, NULL, NULL);
    case -10: vkc_error(core, 1755, local, pf, p->pdfatext, NULL);
    case -11: vkc_error(core, 1762, local, NULL, NULL, NULL);
    default: break;
    }
}

void vkc_xmp_report_property_validation_error(vkc_xmp_packet *p, int code, const char *key,
                                              vkc_xmp_tree_node *parent, const char *qname, const char *localname)
{
    report_error(p, code, key, parent, qname, localname);
}

static uint32_t kind_of(uint32_t f) { return (f & 0x40) ? 0x40 : (f & 0x20) ? 0x20 : (f & 0x10) ? 0x10 : 0; }

void vkc_xmp_check_node_data_validation(vkc_xmp_packet *p, vkc_xmp_tree_node *desc, vkc_xmp_tree_node *cur,
                                        const char **qname, const char *localname, vkc_xmp_types *types)
{
    vkc_core *core = p->core;
    uint32_t nf = VKC_XMP_FLAGS(*types), nf2 = VKC_XMP_FLAGS2(*types);
    const char *qn = qname ? *qname : NULL;
    if (desc == NULL || desc->localname == NULL || cur == NULL || cur->localname == NULL) {
        if (p->validation > 1 && !(nf & 0x70000000)) vkc_error(core, 1742, qn ? qn : "", NULL, NULL, NULL);
        return;
    }
    const char *duri = desc->localname;
    xname x = xsplit(qn);
    int rdfname = (x.has && is_rdf_uri_n(x.uri, x.urilen)) || (qn != NULL && strncmp(qn, "rdf:", 4) == 0);
    const char *nsuri;
    size_t nsn;
    if (rdfname) {
        if ((desc->flags2 & 0x4) || (cur->flags & 0x2000)) return;
        if (p->validation <= 1) return;
        /* RDF element inside a predefined schema */
        uint32_t pk = kind_of(cur->flags);
        int code = 0;
        if (nf & 0x70) {
            if (kind_of(nf) != pk) {
                if (p->repairmode && pk != 0) {
                    *qname = pk == 0x10 ? "rdf:Seq" : pk == 0x40 ? "rdf:Alt" : "rdf:Bag";
                    *types = VKC_XMP_TYPES((nf & ~0x70u) | pk, nf2);
                } else {
                    code = -5;
                }
            }
        } else if ((nf & 0x80) && pk == 0) {
            code = -5;
        } else if (cur->flags & 0x1000) {
            code = -5;
        }
        if (code) report_error(p, code, desc->key, cur, qn, localname);
        return;
    }
    if (qn == NULL || !x.has) {
        nsuri = duri;
        nsn = strlen(duri);
    } else {
        nsuri = x.uri;
        nsn = x.urilen;
        int ok = sem_eq(nsuri, nsn, duri, strlen(duri), 1);
        for (int i = 0; !ok && i < desc->nschemas; i++)
            if (desc->schemas[i].uri && sem_eq(nsuri, nsn, desc->schemas[i].uri, strlen(desc->schemas[i].uri), 1))
                ok = 1;
        if (!ok) {
            if (p->validation > 1 && pdfa_checking(p))
                report_error(p, (desc->flags2 & 0x4) ? -9 : -2, desc->key, cur, qn, localname);
            return;
        }
    }
    const char *pf = reg_prefix_n(p, nsuri, nsn, NULL);
    int slot = pf != NULL ? find_slot(p, pf) : -1;
    if (slot < 0) {
        mark_suspected(p, desc, types);
        return;
    }
    const vkc_xmp_property *list = p->slots[slot].row->properties;
    if (list == NULL) {
        mark_suspected(p, desc, types);
        return;
    }
    if (list[0].name[0] == 0) return;
    if (!(pdfa_checking(p) && p->validation > 1)) return;
    int otherlevel = 0, accepted = 0, rejected = 0;
    const vkc_xmp_property *e = list;
    for (; e->name[0] != 0; e++) {
        const char *c = strchr(e->name, ':');
        if (strcmp(c ? c + 1 : e->name, localname ? localname : "") != 0) continue;
        if (!level_covered(p, e->levels)) {
            otherlevel = 1;
            continue;
        }
        if (!(cur->flags & 0x1000)) {
            accepted = 1;
        } else {
            cur->flags &= ~0x1000u;
            if (cur->flags == nf && cur->flags2 == nf2) accepted = 1;
            else rejected = 1;
        }
        break;
    }
    if (accepted) return;
    if (otherlevel && !rejected) {
        cur->flags2 |= 0x20000020;
        *types |= VKC_XMP_TYPES(0, 0x20000020);
        p->validationpending = 1;
        return;
    }
    if (!rejected && e->name[0] == 0 && (e->flags2 & 0x2)) return;
    mark_suspected(p, desc, types);
}

/* ---- extension-schema records ---- */

static int node_is(vkc_xmp_packet *p, const vkc_xmp_tree_node *n, const char *text)
{
    return vkc_xmp_get_compare_extension(p, n->qname, text);
}

static int skip_field(const vkc_xmp_tree_node *n)
{
    return n == NULL || (n->flags & 0x3) != 0;
}

static int is_nested_placeholder(const vkc_xmp_tree_node *n)
{
    return n->flags == 0x2000 && byte_eq(n->key, "Description");
}

/* The first container child of a node. */
static vkc_xmp_tree_node *first_container(vkc_xmp_tree_node *n)
{
    for (int i = 0; i < n->nchildren; i++) {
        vkc_xmp_tree_node *c = n->children[i];
        if (!skip_field(c) && (c->flags & 0x70)) return c;
    }
    return NULL;
}

static int count_items(vkc_xmp_tree_node *c)
{
    int k = 0;
    for (int i = 0; i < c->nchildren; i++)
        if (!skip_field(c->children[i])) k++;
    return k;
}

static void set_field(vkc_core *core, char **dst, const vkc_xmp_tree_node *n)
{
    char *v = xdup(core, n->value ? n->value : "");
    xfree(core, *dst);
    *dst = v;
}

static const char *desc_key(const vkc_xmp_tree_node *n)
{
    return n && n->description && n->description->key ? n->description->key : "";
}

/* Collects the leaf fields of an item (entering nested placeholders) into
 * the slots named by the table; raises 1706 for any other field. */
static void collect_fields(vkc_xmp_packet *p, vkc_xmp_tree_node *item, const char *const *names, char **const *slots,
                           int count, const char *dkey)
{
    for (int i = 0; i < item->nchildren; i++) {
        vkc_xmp_tree_node *f = item->children[i];
        if (skip_field(f)) continue;
        if (is_nested_placeholder(f)) {
            collect_fields(p, f, names, slots, count, dkey);
            continue;
        }
        int k = 0;
        for (; k < count; k++)
            if (node_is(p, f, names[k])) break;
        if (k < count) {
            set_field(p->core, slots[k], f);
        } else if (p->validation > 1) {
            vkc_error(p->core, 1706, f->key ? f->key : "", dkey, NULL, NULL);
        }
    }
}

static void build_properties(vkc_xmp_packet *p, vkc_xmp_tree_node *prop, vkc_xmp_ext_schema *rec,
                             const char *dkey)
{
    vkc_core *core = p->core;
    vkc_xmp_tree_node *c = first_container(prop);
    if (c == NULL) return;
    if (p->validation >= 2 && (count_items(c) == 0 || kind_of(c->flags) != kind_of(prop->flags))) return;
    int n = count_items(c);
    if (n == 0) return;
    static const char *const names[4] = {"pdfaProperty:category", "pdfaProperty:description", "pdfaProperty:name",
                                         "pdfaProperty:valueType"};
    for (int i = 0; i < c->nchildren; i++) {
        vkc_xmp_tree_node *item = c->children[i];
        if (skip_field(item)) continue;
        if (p->validation > 1 && !(item->flags & 0x80))
            vkc_error(core, 1708, item->key ? item->key : "", dkey, "li", NULL);
        rec->properties = (vkc_xmp_ext_property *)vkc_realloc(
            core, rec->properties, (size_t)(rec->nproperties + 1) * sizeof(vkc_xmp_ext_property),
            "zorv_vkc_xmp_construct_ext_schema_schema");
        vkc_xmp_ext_property *q = &rec->properties[rec->nproperties++];
        memset(q, 0, sizeof *q);
        /* straight into the record, which owns what is copied even when a
         * later field raises */
        char **const slots[4] = {&q->category, &q->description, &q->name, &q->valuetype};
        collect_fields(p, item, names, slots, 4, dkey);
        if (p->validation > 1 && q->category != NULL && strcmp(q->category, "internal") != 0 &&
            strcmp(q->category, "external") != 0)
            vkc_error(core, 1708, "category", dkey, "internal, external", NULL);
        if (p->validation >= 2)
            for (int k = 0; k < 4; k++)
                if (*slots[k] == NULL) vkc_error(core, 1714, names[k], NULL, NULL, NULL);
    }
}

static void build_valuetypes(vkc_xmp_packet *p, vkc_xmp_tree_node *prop, vkc_xmp_ext_schema *rec,
                             const char *dkey)
{
    vkc_core *core = p->core;
    vkc_xmp_tree_node *c = first_container(prop);
    if (c == NULL) return;
    static const char *const tnames[4] = {"pdfaType:description", "pdfaType:namespaceURI", "pdfaType:prefix",
                                          "pdfaType:type"};
    static const char *const fnames[3] = {"pdfaField:description", "pdfaField:name", "pdfaField:valueType"};
    for (int i = 0; i < c->nchildren; i++) {
        vkc_xmp_tree_node *item = c->children[i];
        if (skip_field(item)) continue;
        if (p->validation > 1 && !(item->flags & 0x80))
            vkc_error(core, 1708, item->key ? item->key : "", dkey, "li", NULL);
        rec->valuetypes = (vkc_xmp_ext_valuetype *)vkc_realloc(
            core, rec->valuetypes, (size_t)(rec->nvaluetypes + 1) * sizeof(vkc_xmp_ext_valuetype),
            "zorv_vkc_xmp_construct_ext_schema_schema");
        vkc_xmp_ext_valuetype *t = &rec->valuetypes[rec->nvaluetypes++];
        memset(t, 0, sizeof *t);
        /* the fields first, then the other entries of the item */
        vkc_xmp_tree_node *stack[8];
        int sp = 0;
        stack[sp++] = item;
        while (sp > 0) {
            vkc_xmp_tree_node *it = stack[--sp];
            for (int j = 0; j < it->nchildren; j++) {
                vkc_xmp_tree_node *f = it->children[j];
                if (skip_field(f)) continue;
                if (is_nested_placeholder(f)) {
                    if (sp < 8) stack[sp++] = f;
                    continue;
                }
                if (node_is(p, f, "pdfaType:field")) {
                    vkc_xmp_tree_node *fc = first_container(f);
                    for (int m = 0; fc != NULL && m < fc->nchildren; m++) {
                        vkc_xmp_tree_node *fi = fc->children[m];
                        if (skip_field(fi)) continue;
                        t->fields = (vkc_xmp_ext_field *)vkc_realloc(
                            core, t->fields, (size_t)(t->nfields + 1) * sizeof(vkc_xmp_ext_field),
                            "zorv_vkc_xmp_construct_ext_schema_schema");
                        vkc_xmp_ext_field *fld = &t->fields[t->nfields++];
                        memset(fld, 0, sizeof *fld);
                        char **const fs[3] = {&fld->description, &fld->name, &fld->valuetype};
                        collect_fields(p, fi, fnames, fs, 3, dkey);
                        if (p->validation >= 2)
                            for (int k = 0; k < 3; k++)
                                if (*fs[k] == NULL) vkc_error(core, 1718, fnames[k], NULL, NULL, NULL);
                    }
                    continue;
                }
                int k = 0;
                for (; k < 4; k++)
                    if (node_is(p, f, tnames[k])) break;
                char **dst = k == 0 ? &t->description : k == 1 ? &t->uri : k == 2 ? &t->prefix : k == 3 ? &t->type : NULL;
                if (dst != NULL) set_field(core, dst, f);
                else if (p->validation > 1) vkc_error(core, 1706, f->key ? f->key : "", dkey, NULL, NULL);
            }
        }
        if (p->validation >= 2) {
            char *have[4] = {t->description, t->uri, t->prefix, t->type};
            for (int k = 0; k < 4; k++)
                if (have[k] == NULL) vkc_error(core, 1716, tnames[k], NULL, NULL, NULL);
        }
    }
}

void vkc_xmp_construct_ext_schema_schema(vkc_xmp_packet *p, vkc_xmp_tree_node *prop, vkc_xmp_tree_node *item,
                                         vkc_xmp_ext_schema *rec)
{
    vkc_core *core = p->core;
    const char *dkey = desc_key(item);
    for (int i = 0; i < item->nchildren; i++) {
        vkc_xmp_tree_node *f = item->children[i];
        if (skip_field(f)) continue;
        if (is_nested_placeholder(f)) {
            vkc_xmp_construct_ext_schema_schema(p, prop, f, rec);
            continue;
        }
        if (node_is(p, f, "pdfaSchema:namespaceURI")) set_field(core, &rec->uri, f);
        else if (node_is(p, f, "pdfaSchema:prefix")) set_field(core, &rec->prefix, f);
        else if (node_is(p, f, "pdfaSchema:schema")) set_field(core, &rec->schema, f);
        else if (node_is(p, f, "pdfaSchema:property")) build_properties(p, f, rec, dkey);
        else if (node_is(p, f, "pdfaSchema:valueType")) build_valuetypes(p, f, rec, dkey);
        else if (p->validation > 1) vkc_error(core, 1706, f->key ? f->key : "", dkey, NULL, NULL);
    }
}

static int type_described(vkc_xmp_packet *p, const vkc_xmp_ext_schema *rec, const char *vt, int containers)
{
    if (vkc_xmp_is_standard_type(p, vt) >= 0) return 1;
    for (int i = 0; i < rec->nvaluetypes; i++) {
        const char *tn = rec->valuetypes[i].type;
        if (tn == NULL) continue;
        if (vkc_xmp_compare_semantic(tn, vt, 1)) return 1;
        if (containers) {
            static const char *const lead[3] = {"alt", "bag", "seq"};
            for (int k = 0; k < 3; k++) {
                size_t ln = strlen(lead[k]);
                if (strncmp(vt, lead[k], ln) == 0 && vkc_xmp_compare_semantic(tn, vt + ln, 1)) return 1;
            }
        }
    }
    return 0;
}

static void check_record(vkc_xmp_packet *p, const vkc_xmp_ext_schema *rec)
{
    vkc_core *core = p->core;
    if (!(p->validation > 1 && pdfa_checking(p))) return;
    if (str_empty(rec->uri)) vkc_error(core, 1712, "pdfaSchema:namespaceURI", NULL, NULL, NULL);
    if (str_empty(rec->prefix)) vkc_error(core, 1712, "pdfaSchema:prefix", NULL, NULL, NULL);
    if (rec->nproperties == 0) vkc_error(core, 1712, "pdfaSchema:property", NULL, NULL, NULL);
    if (p->customvalidation) {
        size_t n = strlen(rec->uri);
        if (n > 1 && rec->uri[n - 1] != '#' && rec->uri[n - 1] != '/') {
            if (p->pdfalevel & 2) vkc_error(core, 1758, rec->uri, rec->prefix, NULL, NULL);
            vkc_warning(core, 1758, rec->uri, rec->prefix, NULL, NULL);
        }
    }
    for (int i = 0; i < rec->nproperties; i++) {
        const char *vt = rec->properties[i].valuetype ? rec->properties[i].valuetype : "";
        if (!type_described(p, rec, vt, 1)) {
            if (rec->nvaluetypes == 0) vkc_error(core, 1712, "pdfaSchema:valueType", NULL, NULL, NULL);
            vkc_error(core, 1720, vt, NULL, NULL, NULL);
        }
    }
    for (int i = 0; i < rec->nvaluetypes; i++)
        for (int j = 0; j < rec->valuetypes[i].nfields; j++) {
            const char *vt = rec->valuetypes[i].fields[j].valuetype ? rec->valuetypes[i].fields[j].valuetype : "";
            if (!type_described(p, rec, vt, 0)) vkc_error(core, 1722, vt, NULL, NULL, NULL);
        }
}

static int tree_has_ext_property(vkc_xmp_packet *p, vkc_xmp_tree_node *n, const char *local)
{
    for (int i = 0; i < n->nchildren; i++) {
        vkc_xmp_tree_node *c = n->children[i];
        if (c == NULL || is_removed(c)) continue;
        xname x = xsplit(c->qname);
        if (x.has && byte_eq(reg_prefix_text_n(p, x.uri, x.urilen), "pdfaExtension") && strcmp(x.local, local) == 0)
            return 1;
        if (tree_has_ext_property(p, c, local)) return 1;
    }
    return 0;
}

static const char *item_namespace(vkc_xmp_packet *p, vkc_xmp_tree_node *item, uint32_t *origin)
{
    for (int i = 0; i < item->nchildren; i++) {
        vkc_xmp_tree_node *f = item->children[i];
        if (skip_field(f)) continue;
        if (is_nested_placeholder(f)) {
            const char *r = item_namespace(p, f, origin);
            if (r) return r;
            continue;
        }
        if (node_is(p, f, "pdfaSchema:namespaceURI")) {
            *origin = f->origin;
            return f->value ? f->value : "";
        }
    }
    return NULL;
}

static void build_ext_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *prop)
{
    vkc_core *core = p->core;
    vkc_xmp_tree_node *d = prop->description;
    const char *dkey = d && d->key ? d->key : "";
    xname px = xsplit(prop->qname);
    if (p->injected[0] && p->injected[2] && p->injected[3] && p->nextschemas > 1 && p->root != NULL &&
        tree_has_ext_property(p, p->root, px.local))
        vkc_error(core, 1740, NULL, NULL, NULL, NULL);
    vkc_xmp_tree_node *c = NULL;
    for (int i = prop->nchildren - 1; i >= 0 && c == NULL; i--)
        if (prop->children[i] != NULL) c = prop->children[i];
    if (p->validation > 1 &&
        (c == NULL || !(c->flags & 0x70) || count_items(c) == 0 || kind_of(c->flags) != kind_of(prop->flags)))
        vkc_error(core, 1708, prop->key ? prop->key : "", dkey, "Bag", NULL);
    if (c == NULL || !(c->flags & 0x70)) return;
    for (int i = 0; i < c->nchildren; i++) {
        vkc_xmp_tree_node *item = c->children[i];
        if (skip_field(item)) continue;
        if (p->validation > 1 && !(item->flags & 0x80))
            vkc_error(core, 1708, item->key ? item->key : "", dkey, "li", NULL);
        uint32_t norigin = item->origin;
        const char *ns = item_namespace(p, item, &norigin);
        const vkc_xmp_ext_schema *old = NULL;
        for (int k = 0; ns != NULL && k < p->nextschemas; k++)
            if (byte_eq(p->extschemas[k].uri, ns)) {
                old = &p->extschemas[k];
                break;
            }
        if (old != NULL) {
            if (old->origin >= norigin) {
                /* the first description of a namespace wins unless the new
                 * one comes from a newer origin */
                item->flags |= 0x1;
                continue;
            }
            c->flags &= ~(0x100000u | 0x800000u);
            c->flags |= 0x400000;
        }
        grow_array(core, (void **)&p->extschemas, &p->capextschemas, p->nextschemas, sizeof(vkc_xmp_ext_schema), 4,
                   "zorv_vkc_xmp_build_ext_schemas");
        vkc_xmp_ext_schema *rec = &p->extschemas[p->nextschemas++];
        memset(rec, 0, sizeof *rec);
        rec->origin = prop->origin;
        vkc_xmp_construct_ext_schema_schema(p, prop, item, rec);
        check_record(p, rec);
    }
}

/* ---- deferred validation ---- */

static const char *prop_valuetype(vkc_xmp_packet *p, const char *uri, size_t n, const char *local)
{
    for (int i = 0; i < p->nextschemas; i++) {
        const vkc_xmp_ext_schema *r = &p->extschemas[i];
        if (r->uri != NULL && sem_eq(r->uri, strlen(r->uri), uri, n, 1))
            for (int k = 0; k < r->nproperties; k++)
                if (byte_eq(r->properties[k].name, local)) return r->properties[k].valuetype;
    }
    for (int i = 0; i < p->nextschemas; i++) {
        const vkc_xmp_ext_schema *r = &p->extschemas[i];
        for (int t = 0; t < r->nvaluetypes; t++) {
            const vkc_xmp_ext_valuetype *vt = &r->valuetypes[t];
            if (vt->uri == NULL || !sem_eq(vt->uri, strlen(vt->uri), uri, n, 1)) continue;
            for (int f = 0; f < vt->nfields; f++)
                if (byte_eq(vt->fields[f].name, local)) return vt->fields[f].valuetype;
        }
    }
    return NULL;
}

/* Whether a node is a field of a custom structured value type of the
 * property that holds it. */
static int is_structure_field(vkc_xmp_packet *p, vkc_xmp_tree_node *n)
{
    vkc_xmp_tree_node *desc = n->description;
    if (desc == NULL || desc->localname == NULL) return 0;
    const char *duri = desc->localname;
    vkc_xmp_tree_node *a = n->parent;
    for (; a != NULL && a != desc; a = a->parent) {
        xname ax = xsplit(a->qname);
        if (ax.has && sem_eq(ax.uri, ax.urilen, duri, strlen(duri), 1)) break;
    }
    if (a == NULL || a == desc) return 0;
    const char *vt = prop_valuetype(p, duri, strlen(duri), a->localname ? a->localname : "");
    if (vt == NULL) return 0;
    static const char *const lead[3] = {"alt ", "bag ", "seq "};
    for (int k = 0; k < 3; k++)
        if (strncmp(vt, lead[k], 4) == 0) vt += 4;
    const char *colon = strchr(vt, ':');
    const char *tname = colon ? colon + 1 : vt;
    for (int i = 0; i < p->nextschemas; i++) {
        const vkc_xmp_ext_schema *r = &p->extschemas[i];
        for (int t = 0; t < r->nvaluetypes; t++) {
            const vkc_xmp_ext_valuetype *v = &r->valuetypes[t];
            if (!vkc_xmp_compare_semantic(v->type, tname, 1)) continue;
            for (int f = 0; f < v->nfields; f++)
                if (byte_eq(v->fields[f].name, n->localname)) return 1;
        }
    }
    return 0;
}

void vkc_xmp_validate_suspected_custom_schemas(vkc_xmp_packet *p, vkc_xmp_tree_node *n)
{
    vkc_core *core = p->core;
    if (is_description(n)) {
        const char *uri = n->localname;
        if (uri != NULL && answering_record(p, uri) == NULL && vkc_xmp_is_schema_in_use(p, uri) &&
            !(n->flags2 & 0x20000000)) {
            if (standard_row_of_uri(uri) >= 0) vkc_error(core, 1738, n->key ? n->key : "", NULL, NULL, NULL);
            vkc_error(core, 1704, n->key ? n->key : "", NULL, NULL, NULL);
        }
        for (int i = 0; i < n->nschemas; i++) {
            const char *u = n->schemas[i].uri;
            if (u != NULL && vkc_xmp_is_schema_in_use(p, u) && answering_record(p, u) == NULL)
                vkc_error(core, 1704, n->schemas[i].prefix ? n->schemas[i].prefix : "", NULL, NULL, NULL);
        }
    } else {
        xname x = xsplit(n->qname);
        int rdfname = (x.has && is_rdf_uri_n(x.uri, x.urilen)) || (n->qname && strncmp(n->qname, "rdf:", 4) == 0);
        if (!rdfname && !(n->flags & 0x4)) {
            int code = 0;
            if (n->description == NULL) {
                code = -11;
            } else {
                const char *uri = x.has ? x.uri : n->description->localname;
                size_t un = x.has ? x.urilen : (uri ? strlen(uri) : 0);
                const vkc_xmp_ext_schema *rec = uri ? answering_record_n(p, uri, un) : NULL;
                const char *local = n->localname ? n->localname : x.local;
                if (rec != NULL) {
                    const char *vt = prop_valuetype(p, uri, un, local);
                    if (vt != NULL) {
                        int idx = vkc_xmp_is_standard_type(p, vt);
                        if (idx >= 0) {
                            if ((XMP_NONTEXT_TYPES >> idx) & 1) n->flags |= 0x1000000;
                            if (idx == 1) n->flags = (n->flags & ~0x2000u) | 0x100;
                        } else if (n->nchildren == 0) {
                            code = -8;
                        }
                    } else {
                        code = standard_row_of_uri(rec->uri) >= 0 ? -7 : -6;
                    }
                } else {
                    code = (n->flags2 & 0x20000000) ? -10 : -6;
                    if (is_structure_field(p, n)) code = 0;
                    for (int i = 0; code != 0 && i < n->description->nschemas; i++)
                        if (answering_record(p, n->description->schemas[i].uri) != NULL) code = 0;
                }
            }
            if (code) report_error(p, code, n->description ? n->description->key : NULL, n->parent, n->qname,
                                   n->localname);
        }
    }
    vkc_xmp_validate_suspected_tree_node(p, n);
}

void vkc_xmp_validate_suspected_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *node)
{
    if (p->validation <= 1 || node == NULL) return;
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || (c->flags & 0x3)) continue;
        if (c->flags2 & 0x20) vkc_xmp_validate_suspected_custom_schemas(p, c);
        else vkc_xmp_validate_suspected_tree_node(p, c);
    }
}

void vkc_xmp_validate_packet(vkc_xmp_packet *p)
{
    if (p->validationpending && p->customvalidation && in_output_mode(p)) {
        vkc_xmp_validate_suspected_tree_node(p, p->root);
        p->validationpending = 0;
    }
}

int vkc_xmp_validate_object_packet(vkc_core *core, vkc_xmp_packet *a, vkc_xmp_packet *b)
{
    if (a == NULL || b == NULL || !b->validationpending || !a->customvalidation) return 1;
    int sm = b->mode, sl = b->pdfalevel, sv = b->validation, sc = b->customvalidation;
    VKC_TRY(core)
    {
        vkc_xmp_validate_suspected_tree_node(b, b->root);
        vkc_xmp_set_validation(b, a->mode, a->pdfalevel, a->validation, a->customvalidation);
        vkc_xmp_validate_suspected_tree_node(b, b->root);
        vkc_xmp_set_validation(b, sm, sl, sv, sc);
    }
    if (VKC_CATCH(core)) {
        vkc_xmp_set_validation(b, sm, sl, sv, sc);
        int e = vkc_get_errnum(core);
        if (e == 1000 || e == 1083 || e == 1085 || e == 1087 || e == 1089) vkc_rethrow(core);
        return 0;
    }
    return 1;
}

/* ===================================================================== */
/* Merging                                                                 */
/* ===================================================================== */

static int merge_nodes(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s);
static int merge_children(vkc_xmp_packet *p, vkc_xmp_tree_node *D, vkc_xmp_tree_node *S);

/* Results of the merge steps: the destination node itself was replaced
 * (released), so the caller must not touch it any more. */
#define MERGE_OK 0
#define MERGE_DEST_GONE 1

static void propagate_aliases(vkc_xmp_packet *p, vkc_xmp_tree_node *s)
{
    if (p->mergestate == 2 || s->naliases == 0) return;
    int saved = p->mergestate;
    p->mergestate = 2;
    VKC_TRY(p->core)
    {
        for (int i = 0; i < s->naliases; i++) merge_nodes(p, s->aliases[i], s);
    }
    if (VKC_CATCH(p->core)) {
        p->mergestate = saved;
        vkc_rethrow(p->core);
    }
    p->mergestate = saved;
}

static int desc_attr_match(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    for (int i = 0; i < d->nattrs; i++) {
        const char *dv = d->attrs[i].value;
        if (str_empty(dv)) continue;
        int ok = vkc_xmp_is_schema_in_use(p, dv);
        if (!ok) {
            const char *an = d->attrs[i].name;
            if (an != NULL && strncmp(an, "xmlns:", 6) == 0) {
                const char *pf = an + 6;
                uint32_t m = 0;
                const char *canon = vkc_xmp_fix_pdfa_schema_name(p, pf, &m);
                ok = is_standard_prefix(canon) && vkc_xmp_is_schema_in_use(p, dv);
            }
        }
        if (!ok) continue;
        for (int k = 0; k < s->nattrs; k++)
            if (byte_eq(s->attrs[k].value, dv)) return 1;
    }
    return 0;
}

static void move_to_front(vkc_xmp_tree_node *D, vkc_xmp_tree_node *c)
{
    int idx = child_index(D, c);
    if (idx < 0) return;
    int front = 0;
    if (c->flags & 0x2)
        while (front < idx && D->children[front] != NULL && (D->children[front]->flags & 0x2)) front++;
    for (int i = idx; i > front; i--) D->children[i] = D->children[i - 1];
    D->children[front] = c;
}

/* A property of the same name as s under another description of the
 * packet tree (not the one s comes from). */
static vkc_xmp_tree_node *property_elsewhere(vkc_xmp_tree_node *node, vkc_xmp_tree_node *D, vkc_xmp_tree_node *s)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || (c->flags & 0x7) || c->depth > s->depth) continue;
        if (c->depth == s->depth) {
            if (c != s && c->parent != D && c->parent != s->parent && c->parent != NULL && is_description(c->parent) &&
                !(c->flags2 & 0x40000000) && !(c->flags & 0x30000000) && sem(c->qname, s->qname))
                return c;
            continue;
        }
        vkc_xmp_tree_node *r = property_elsewhere(c, D, s);
        if (r != NULL) return r;
    }
    return NULL;
}

/* Merges one source node s into the children of D, scanning from *k. */
static int merge_one(vkc_xmp_packet *p, vkc_xmp_tree_node *D, vkc_xmp_tree_node *s, int *k)
{
    /* A property that a description of another namespace carries (a
     * further schema of it) merges with the property of that name where
     * the packet already has one, so that no property is written twice. */
    if (p->mergestate != 2 && is_description(D) && !(s->flags & 0x30000007) && s->qname != NULL &&
        strchr(s->qname, 0x7F) != NULL && p->root != NULL) {
        int here = 0;
        for (int j = 0; j < D->nchildren && !here; j++) {
            vkc_xmp_tree_node *d = D->children[j];
            if (d != NULL && !(d->flags & 0x7) && d->depth == s->depth && sem(d->qname, s->qname)) here = 1;
        }
        vkc_xmp_tree_node *other = here ? NULL : property_elsewhere(p->root, D, s);
        if (other != NULL) {
            merge_nodes(p, other, s);
            propagate_aliases(p, s);
            return MERGE_OK;
        }
    }
    if (*k >= D->nchildren) {
        vkc_xmp_append_tree_node(p, D, s);
        return MERGE_OK;
    }
    int placed = 0, done = 0, result = MERGE_OK;
    for (int j = *k; j < D->nchildren; j++) {
        vkc_xmp_tree_node *d = D->children[j];
        if (d == NULL || (d->flags & 0x7)) continue;
        if (d->depth < s->depth) {
            int kk = 0;
            merge_one(p, d, s, &kk);
            placed = 1;
            continue;
        }
        if (d->depth > s->depth) {
            vkc_xmp_tree_node *c = vkc_xmp_append_tree_node(p, D, s);
            move_to_front(D, c);
            (*k)++;
            done = 1;
            break;
        }
        int cs = s->depth > 3;
        if (!sem_eq(d->qname ? d->qname : "", d->qname ? strlen(d->qname) : 0, s->qname ? s->qname : "",
                    s->qname ? strlen(s->qname) : 0, cs))
            continue;
        vkc_xmp_tree_node *dc = NULL, *sc = NULL;
        int nd = 0, ns = 0;
        for (int i = 0; i < d->nchildren; i++)
            if (d->children[i]) {
                nd++;
                dc = d->children[i];
            }
        for (int i = 0; i < s->nchildren; i++)
            if (s->children[i]) {
                ns++;
                sc = s->children[i];
            }
        if ((d->flags2 & 0x2) && node_is(p, d, "pdfaExtension:schemas") && nd == 1 && ns == 1 && (dc->flags & 0x20) &&
            (sc->flags & 0x20)) {
            merge_children(p, dc, sc);
            done = 1;
            break;
        }
        if ((!is_description(d) || p->mergestate == 2) ||
            (is_description(s) && sem(d->localname, s->localname) && desc_attr_match(p, d, s))) {
            result = merge_nodes(p, d, s);
            done = 1;
            break;
        }
    }
    if (!done && !placed) {
        vkc_xmp_append_tree_node(p, D, s);
        return MERGE_OK;
    }
    propagate_aliases(p, s);
    return result;
}

static int merge_children(vkc_xmp_packet *p, vkc_xmp_tree_node *D, vkc_xmp_tree_node *S)
{
    int k = 0;
    for (int i = 0; i < S->nchildren; i++) {
        vkc_xmp_tree_node *s = S->children[i];
        if (s == NULL || is_removed(s)) continue;
        /* an item may replace its whole container, D itself: then the copy
         * holds all of S's items and D must not be touched any more */
        if (merge_one(p, D, s, &k) == MERGE_DEST_GONE) return MERGE_DEST_GONE;
    }
    return MERGE_OK;
}

void vkc_xmp_merge_trees(vkc_xmp_packet *p, vkc_xmp_tree_node *dst, vkc_xmp_tree_node *src)
{
    if (dst == NULL || src == NULL) return;
    merge_children(p, dst, src);
}

void vkc_xmp_merge_tree_inside(vkc_xmp_packet *p, vkc_xmp_tree_node *root)
{
    vkc_xmp_tree_node *n = root;
    while (n != NULL && n->depth < 3) {
        vkc_xmp_tree_node *next = NULL;
        for (int i = 0; i < n->nchildren && next == NULL; i++) {
            vkc_xmp_tree_node *c = n->children[i];
            if (c != NULL && !(c->flags & 0x7)) next = c;
        }
        n = next;
    }
    if (n == NULL) return;
    for (int i = 0; i < n->nchildren; i++) {
        vkc_xmp_tree_node *q = n->children[i];
        if (q == NULL || is_removed(q)) continue;
        for (int j = i + 1; j < n->nchildren; j++) {
            vkc_xmp_tree_node *r = n->children[j];
            if (r == NULL || (r->flags & 0x7) || r->depth != q->depth || !sem(r->localname, q->localname)) continue;
            if (r->nchildren < q->nchildren) {
                merge_children(p, q, r);
                r->flags = 1;
                r->flags2 = 0x40000000;
            } else {
                merge_children(p, r, q);
                q->flags = 1;
                q->flags2 = 0x40000000;
                break;
            }
        }
    }
}

void vkc_xmp_merge_tree_nodes_attributes(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    vkc_core *core = p->core;
    for (int i = 0; i < s->nattrs; i++) {
        vkc_xmp_attribute *a = &s->attrs[i];
        if (a->name == NULL) continue;
        int found = 0;
        for (int k = 0; k < d->nattrs; k++) {
            vkc_xmp_attribute *b = &d->attrs[k];
            if (b->name == NULL) continue;
            if (eq_ci(b->name, a->name) || (strstr(b->name, "about") && strstr(a->name, "about"))) {
                if (!str_empty(a->value) && str_empty(b->value) && s->origin >= d->origin) {
                    char *v = xdup(core, a->value);
                    xfree(core, b->value);
                    b->value = v;
                }
                found = 1;
                break;
            }
        }
        if (found || (s->flags & 0x80)) continue;
        vkc_xmp_tree_node_add_attribute(p, d, a->name, a->value);
        if (strstr(a->name, "xmlns") != NULL && strchr(a->name, ':') != NULL && is_description(d)) {
            const char *opfx = NULL, *ouri = NULL;
            vkc_xmp_types t = VKC_XMP_TYPES(1, 1);
            vkc_xmp_analyze_schema(p, a->name, a->value, &opfx, &ouri, &t);
            if (VKC_XMP_FLAGS(t) != 1 && ouri != NULL && !sem(ouri, d->localname)) {
                int have = 0;
                for (int k = 0; k < d->nschemas; k++)
                    if (sem(d->schemas[k].uri, ouri)) have = 1;
                if (!have) vkc_xmp_add_multichema_name(p, d, opfx, ouri);
            }
        }
    }
}

int vkc_xmp_replace_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    vkc_xmp_tree_node *parent = d->parent;
    int idx = child_index(parent, d);
    if (idx < 0) return 0;
    if (p->mergestate == 2) {
        vkc_xmp_set_node_value(p, d, s->value, s->valuelen);
        return 1;
    }
    if (s->offsets[0] < 0 && s->offsets[1] < 0 && s->offsets[2] < 0)
        for (int i = 0; i < 3; i++) s->offsets[i] = d->offsets[i];
    vkc_xmp_tree_node *c = vkc_xmp_append_tree_node(p, parent, s);
    int last = child_index(parent, c);
    idx = child_index(parent, d);
    if (last >= 0 && idx >= 0) {
        parent->children[idx] = c;
        for (int i = last; i < parent->nchildren - 1; i++) parent->children[i] = parent->children[i + 1];
        parent->nchildren--;
    }
    if (idx >= 0) vkc_xmp_release_tree_node(p, d);
    return 1;
}

static int merge_nodes(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    uint32_t o = s->origin, f = s->flags;
    if (d->flags & 0x100000) {
        if (d->offsets[0] < 0 && d->offsets[1] < 0 && d->offsets[2] < 0)
            for (int i = 0; i < 3; i++) d->offsets[i] = s->offsets[i];
        if (s->nchildren > 0) return merge_children(p, d, s);
        return MERGE_OK;
    }
    if (!(f & 0x80)) {
        int repl = (f & 0x400000) || ((f & 0x200000) && (o & 0x13));
        int newer = d->origin <= o;
        if (!(f & 0x70000000)) {
            if ((repl && newer) || ((o & 0x8) && (d->origin & 0x4))) {
                if (vkc_xmp_replace_tree_node(p, d, s)) return MERGE_OK;
            } else if (((!is_standard_prefix(s->key) && !(f & 0x700000)) || (f & 0x800000)) && !(f & 0x70)) {
                if (d->parent != NULL) vkc_xmp_append_tree_node(p, d->parent, s);
                return MERGE_OK;
            }
        } else if (repl && newer) {
            if (vkc_xmp_replace_tree_node(p, d, s)) return MERGE_OK;
        }
    } else {
        uint32_t c = s->parent ? s->parent->flags : 0;
        int repl = (c & 0x400000) || ((c & 0x200000) && (o & 0x13));
        if (repl && d->origin <= o) {
            if (p->mergestate == 2) {
                if (vkc_xmp_replace_tree_node(p, d, s)) return MERGE_OK;
            } else if (d->parent != NULL && s->parent != NULL) {
                if (vkc_xmp_replace_tree_node(p, d->parent, s->parent)) return MERGE_DEST_GONE;
            }
        } else if (c & 0x800000) {
            if (d->parent != NULL) vkc_xmp_append_tree_node(p, d->parent, s);
            return MERGE_OK;
        }
    }
    vkc_xmp_merge_tree_nodes_attributes(p, d, s);
    if ((d->flags2 & 0x40000000) && !(s->flags2 & 0x40000000)) d->flags2 &= ~0x40000000u;
    if (s->nchildren > 0) merge_children(p, d, s);
    return MERGE_OK;
}

void vkc_xmp_merge_tree_nodes(vkc_xmp_packet *p, vkc_xmp_tree_node *d, vkc_xmp_tree_node *s)
{
    merge_nodes(p, d, s);
}

vkc_xmp_tree_node *vkc_xmp_append_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *parent, vkc_xmp_tree_node *s)
{
    vkc_xmp_tree_node *c = vkc_xmp_create_tree_node(p, parent, parent ? parent->description : NULL, s->offsets,
                                                    s->qname, s->key, s->localname, NULL,
                                                    VKC_XMP_TYPES(s->flags, s->flags2));
    vkc_xmp_set_node_value(p, c, s->value, s->valuelen);
    if (p->mergestate != 2 && !(s->flags & 0x30000007)) {
        vkc_xmp_acquire_alias_tree_node(p, p->root, c);
        propagate_aliases(p, c);
    }
    for (int i = 0; i < s->nattrs; i++)
        if (s->attrs[i].name != NULL) vkc_xmp_tree_node_add_attribute(p, c, s->attrs[i].name, s->attrs[i].value);
    for (int i = 0; i < s->nschemas; i++) vkc_xmp_add_multichema_name(p, c, s->schemas[i].prefix, s->schemas[i].uri);
    for (int i = 0; i < s->nchildren; i++) {
        vkc_xmp_tree_node *k = s->children[i];
        if (k != NULL && !is_removed(k)) vkc_xmp_append_tree_node(p, c, k);
    }
    return c;
}

static void alias_search(vkc_xmp_packet *p, vkc_xmp_tree_node *node, vkc_xmp_tree_node *n, const char *nuri)
{
    for (int i = 0; i < node->nchildren; i++) {
        vkc_xmp_tree_node *c = node->children[i];
        if (c == NULL || (c->flags & 0x7) || c == n) continue;
        if (c->description != NULL && nuri != NULL && sem(c->description->localname, nuri)) continue;
        if (sem(c->key, n->key) && c->flags == n->flags && c->flags2 == n->flags2) {
            add_alias(p, n, c);
            continue;
        }
        alias_search(p, c, n, nuri);
    }
}

void vkc_xmp_acquire_alias_tree_node(vkc_xmp_packet *p, vkc_xmp_tree_node *searchroot, vkc_xmp_tree_node *n)
{
    if (searchroot == NULL || n == NULL || (n->flags & 0xF0) || n->key == NULL) return;
    int rows = 0;
    for (int i = 0; i < XMP_DOCINFO_ROWS; i++) {
        const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
        if (strncmp(r->prefix, "xap", 3) != 0 && sem(r->key, n->key)) rows++;
    }
    if (rows < 2) return;
    alias_search(p, searchroot, n, n->description ? n->description->localname : NULL);
}

void vkc_xmp_merge_packets(vkc_xmp_packet *p, vkc_xmp_packet *q)
{
    if (p == NULL || q == NULL) return;
    for (int i = 0; i < q->nregistry; i++) vkc_xmp_set_schemas_uri(p, q->registry[i].prefix, q->registry[i].uri);
    for (int i = 0; i < q->ninuse; i++) vkc_xmp_set_schema_in_use(p, q->inuse[i]);
    vkc_xmp_merge_trees(p, p->root, q->root);
}

/* ===================================================================== */
/* Document information                                                    */
/* ===================================================================== */

static const struct {
    const char *key;
    const char *prefix;
} xmp_key_table[6] = {{"Author", "dc"}, {"Creator", "xmp"}, {"Keywords", "pdf"},
                      {"Subject", "dc"}, {"Title", "dc"},   {"Trapped", "pdf"}};

static const char *const xmp_forbidden_keys[6] = {"Producer",        "CreationDate",        "ModDate",
                                                  "GTS_PDFXVersion", "GTS_PDFXConformance", "ISO_PDFEVersion"};

static int name_start_unit(unsigned u)
{
    return (u >= 'A' && u <= 'Z') || u == '_' || (u >= 'a' && u <= 'z') || (u >= 0xC0 && u <= 0xD6) ||
           (u >= 0xD8 && u <= 0xF6) || (u >= 0xF8 && u <= 0x2FF) || (u >= 0x370 && u <= 0x37D) ||
           (u >= 0x37F && u <= 0x1FFF) || (u >= 0x200C && u <= 0x200D) || (u >= 0x2070 && u <= 0x218F) ||
           (u >= 0x2C00 && u <= 0x2FEF) || (u >= 0x3001 && u <= 0xD7FF) || (u >= 0xF900 && u <= 0xFDCF) ||
           (u >= 0xFDF0 && u <= 0xFFFD);
}

static int name_unit(unsigned u)
{
    return name_start_unit(u) || u == '-' || u == '.' || (u >= '0' && u <= '9') || u == 0xB7 ||
           (u >= 0x300 && u <= 0x36F) || (u >= 0x203F && u <= 0x2040);
}

static void put_utf8_unit(vkc_bs *bs, unsigned u)
{
    char b[3];
    if (u < 0x80) {
        vkc_bs_putc(bs, (int)u);
    } else if (u < 0x800) {
        b[0] = (char)(0xC0 | (u >> 6));
        b[1] = (char)(0x80 | (u & 0x3F));
        vkc_bs_write(bs, b, 2);
    } else {
        b[0] = (char)(0xE0 | (u >> 12));
        b[1] = (char)(0x80 | ((u >> 6) & 0x3F));
        b[2] = (char)(0x80 | (u & 0x3F));
        vkc_bs_write(bs, b, 3);
    }
}

void vkc_xml_validate_key(vkc_core *core, const char *key, size_t length, char **out)
{
    *out = NULL;
    if (key == NULL) return;
    if (length > 0x3FFFFFFF) length = 0x3FFFFFFF;
    uint16_t *units = (uint16_t *)vkc_malloc(core, (length + 1) * sizeof(uint16_t), "zorv_vkc_xml_validate_key");
    const uint8_t *src = (const uint8_t *)key;
    uint16_t *dst = units;
    int r = vkc_convertUTF8toUTF16(&src, src + length, &dst, units + length + 1);
    size_t n = r == VKC_UTF_OK ? (size_t)(dst - units) : 0;
    vkc_bs *volatile bs = NULL;
    VKC_TRY(core)
    {
        bs = vkc_bs_new(core);
        for (size_t i = 0; i < n; i++) {
            unsigned u = units[i];
            int ok = i == 0 ? name_start_unit(u) : name_unit(u);
            if (ok) {
                put_utf8_unit(bs, u);
                continue;
            }
            int pair = u >= 0xD800 && u <= 0xDBFF && i + 1 < n;
            for (int k = 0; k <= pair; k++) {
                char hex[8];
                snprintf(hex, sizeof hex, "%04X", (unsigned)units[i + (size_t)k]);
                vkc_bs_write(bs, "\xE2\x86\x82", 3);
                vkc_bs_write(bs, hex, 4);
                if (vkc_logg_is_enabled(core, 3, VKC_LC_XMP))
                    vkc_logg_hexdump(core, "converting bad key char", "\t", &units[i + (size_t)k], 2);
            }
            if (pair) i++;
        }
        *out = xdupn(core, vkc_bs_get_cptr(bs), bs->len);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, units);
        if (bs) vkc_bs_delete(bs);
        vkc_rethrow(core);
    }
    vkc_free(core, units);
    vkc_bs_delete(bs);
}

void vkc_xmp_add_DocInfo2metadata(vkc_core *core, vkc_xmp_packet *p, uint32_t origin, const char *key,
                                  const char *value, int copyflags)
{
    if (key == NULL) return;
    char *volatile k = NULL;
    char *volatile v = NULL;
    char *volatile name = NULL;
    VKC_TRY(core)
    {
        k = vkc_strdup_ext(core, key, copyflags);
        v = value ? vkc_strdup_ext(core, value, copyflags) : NULL;
        int kt = -1;
        for (int i = 0; i < 6; i++)
            if (strcmp(k, xmp_key_table[i].key) == 0) kt = i;
        int forbidden = 0;
        for (int i = 0; i < 6; i++)
            if (strcmp(k, xmp_forbidden_keys[i]) == 0) forbidden = 1;
        if (kt >= 0) {
            const char *attrs = (strcmp(k, "Title") == 0 || strcmp(k, "Subject") == 0) ? "xml:lang=\"x-default\"" : NULL;
            /* the value is escaped (entities, U+FFFD, line ends) where it is
             * stored */
            vkc_xmp_add_value_to_packet(p, origin, xmp_key_table[kt].prefix, k, v, attrs);
        } else if (!forbidden) {
            if (v == NULL) vkc_error(core, 1208, "NULL", k, NULL, NULL);
            if (k[0] != 0) {
                char *nm = NULL;
                vkc_xml_validate_key(core, k, strlen(k), &nm);
                name = nm;
                /* an empty name cannot become an element */
                if (!str_empty(name)) vkc_xmp_add_value_to_packet(p, origin, NULL, name, v, NULL);
            }
        }
    }
    if (VKC_CATCH(core)) {
        xfree(core, k);
        xfree(core, v);
        xfree(core, name);
        vkc_rethrow(core);
    }
    xfree(core, k);
    xfree(core, v);
    xfree(core, name);
}

/* ===================================================================== */
/* Dates                                                                   */
/* ===================================================================== */

static int digits_at(const char *t, size_t L, size_t pos, size_t cnt, int *out)
{
    int v = 0;
    if (pos + cnt > L) return 0;
    for (size_t i = 0; i < cnt; i++) {
        char c = t[pos + i];
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return 1;
}

/* The ISO 8601 text of a PDF date, or 0 when the text is not one. */
static int convert_pdf_date(vkc_core *core, const char *t, size_t L, vkc_bs *bs)
{
    size_t p0 = (L >= 2 && t[0] == 'D' && t[1] == ':') ? 2 : 0;
    size_t n = strcspn(t, "+-Zz");
    if (n == 0) n = L;
    if (n <= p0) return 0;
    for (size_t i = p0; i < n; i++)
        if (t[i] < '0' || t[i] > '9') return 0;
    char buf[64];
    int v;
    size_t p = p0;
    if (n - p == 14) {
        vkc_bs_write(bs, t + p, 4);
        if (!digits_at(t, n, p, 4, &v)) return 0;
    } else {
        int century, rest;
        size_t rn = ((n - p) % 2 == 1) ? 3 : 2;
        if (!digits_at(t, n, p, 2, &century) || !digits_at(t, n, p + 2, rn, &rest)) return 0;
        int year = 100 * century + rest;
        if (year > 9999) return 0;
        vkc_logg_cond(core, 3, VKC_LC_XMP, "\tyear numbers: 100 * %d + %d\n", century, rest);
        snprintf(buf, sizeof buf, "%4d", year);
        vkc_bs_puts(bs, buf);
        if (rn == 3) p++;
    }
    vkc_logg_cond(core, 3, VKC_LC_XMP, "\tyear string: %a\n", vkc_bs_get_cptr(bs));
    size_t b = p + 4;
    static const char *const seps[5] = {"-", "-", "T", ":", ":"};
    static const char *const fill[5] = {"-01-01T00:00:00", "-01T00:00:00", "T00:00:00", ":00:00", ":00"};
    int complete = 1;
    for (int f = 0; f < 5; f++) {
        size_t pos = b + 2 * (size_t)f;
        int val;
        if (n > pos && digits_at(t, n, pos, 2, &val)) {
            vkc_bs_puts(bs, seps[f]);
            vkc_bs_write(bs, t + pos, 2);
        } else {
            if (n > pos) return 0; /* a field cut in half */
            vkc_bs_puts(bs, fill[f]);
            complete = 0;
            break;
        }
    }
    (void)complete;
    vkc_logg_cond(core, 3, VKC_LC_XMP, "\tyear+time string: %a\n", vkc_bs_get_cptr(bs));
    size_t z = n;
    if (z >= L) {
        vkc_bs_puts(bs, "+00:00");
        return 1;
    }
    char c = t[z];
    if (c == 'Z' || c == 'z') {
        vkc_bs_puts(bs, "+00:00");
        return 1;
    }
    size_t k = (c == '+' || c == '-') ? 3 : 2;
    int hh;
    if (!digits_at(t, L, z + 1, 2, &hh)) return 0;
    int h = c == '-' ? -hh : hh;
    vkc_logg_cond(core, 3, VKC_LC_XMP, "\tUT hour number: %d\n", h);
    if (h <= 14 && h >= -14) {
        vkc_bs_putc(bs, c == '-' ? '-' : '+');
        vkc_bs_write(bs, t + z + 1, 2);
    } else {
        h = h > 0 ? h - 24 : h + 24;
        vkc_logg_cond(core, 3, VKC_LC_XMP, "\tUT hour number normalized: %d\n", h);
        snprintf(buf, sizeof buf, "%s%02d", h < 0 ? "-" : "+", h < 0 ? -h : h);
        vkc_bs_puts(bs, buf);
    }
    int mm;
    if (h == 14 || h == -14 || L <= z + k || !digits_at(t, L, z + k + 1, 2, &mm) || mm > 59) {
        vkc_bs_puts(bs, ":00");
    } else {
        vkc_bs_putc(bs, ':');
        vkc_bs_write(bs, t + z + k + 1, 2);
    }
    vkc_logg_cond(core, 3, VKC_LC_XMP, "\tUT date completed: %a\n", vkc_bs_get_cptr(bs));
    return 1;
}

void vkc_xmp_convert_date(vkc_core *core, char **out, const char *text, int copyflags)
{
    *out = NULL;
    if (str_empty(text)) return;
    size_t L = strlen(text);
    size_t p0 = (L >= 2 && text[0] == 'D' && text[1] == ':') ? 2 : 0;
    int convert = L > 3 && strpbrk(text, "T \t,.") == NULL;
    if (convert) {
        const char *m = strchr(text, '-');
        if (m != NULL) {
            size_t first = strcspn(text, "+-");
            convert = first >= p0 + 14;
        }
    }
    if (convert) {
        vkc_logg_cond(core, 3, VKC_LC_XMP, "\n\tconversion of date \"%a\" required\n", text);
        vkc_bs *volatile bs = vkc_bs_new(core);
        int volatile ok = 0;
        VKC_TRY(core)
        {
            ok = convert_pdf_date(core, text, L, bs);
            if (ok) {
                *out = xdupn(core, vkc_bs_get_cptr(bs), bs->len);
                vkc_logg_cond(core, 3, VKC_LC_XMP, "\tconverted date: %a\n", *out);
            }
        }
        if (VKC_CATCH(core)) {
            vkc_bs_delete(bs);
            vkc_rethrow(core);
        }
        vkc_bs_delete(bs);
        if (ok) return;
    }
    *out = vkc_strdup_ext(core, text, copyflags);
}

/* ===================================================================== */
/* History                                                                 */
/* ===================================================================== */

void vkc_xmp_add_xmpMM_history_entry(vkc_xmp_packet *p, int withparams, uint32_t origin, const char *action,
                                     const char *agent, const char *params)
{
    vkc_core *core = p->core;
    vkc_bs *volatile ea = NULL;
    vkc_bs *volatile eg = NULL;
    vkc_bs *volatile ep = NULL;
    char *volatile when = NULL;
    char *volatile text = NULL;
    VKC_TRY(core)
    {
        const char *w = vkc_xmp_get_uniq_node_value(p, NULL, "ModifyDate", NS_XMP);
        if (w != NULL) {
            when = xdup(core, w);
        } else {
            /* no xmp:ModifyDate: the event gets the current time */
            char date[VKC_PDFDATE_SIZE];
            date[0] = 0;
            vkc_get_timestr(core, date, core->kqzrun);
            char *iso = NULL;
            vkc_xmp_convert_date(core, &iso, date, 0);
            when = iso;
        }
        ea = vkc_bs_new(core);
        eg = vkc_bs_new(core);
        ep = vkc_bs_new(core);
        vkc_xml_validate_text(ea, action ? action : "", action ? strlen(action) : 0, VKC_XML_ESC_CTRL);
        vkc_xml_validate_text(eg, agent ? agent : "", agent ? strlen(agent) : 0, VKC_XML_ESC_CTRL);
        vkc_xml_validate_text(ep, params ? params : "", params ? strlen(params) : 0, VKC_XML_ESC_CTRL);
        const char *wt = when ? when : "";
        int two = ep->len > 0 || withparams > 0;
        const char *tpl = two ? vkc_xmp_history_template2 : vkc_xmp_history_template1;
        size_t size = strlen(tpl) + ea->len + eg->len + ep->len + strlen(wt) + 1;
        text = (char *)vkc_malloc(core, size, "zorv_vkc_xmp_add_xmpMM_history_entry");
        int n;
        if (two)
            n = vkc_sprintf(core, 0, text, size, tpl, vkc_bs_get_cptr(ea), vkc_bs_get_cptr(eg), vkc_bs_get_cptr(ep), wt);
        else
            n = vkc_sprintf(core, 0, text, size, tpl, vkc_bs_get_cptr(ea), vkc_bs_get_cptr(eg), wt);
        vkc_xmp_add_xml_to_packet(p, origin, text, (size_t)n, "zorv_vkc_xmp_add_xmpMM_history_entry");
    }
    if (VKC_CATCH(core)) {
        if (ea) vkc_bs_delete(ea);
        if (eg) vkc_bs_delete(eg);
        if (ep) vkc_bs_delete(ep);
        xfree(core, when);
        xfree(core, text);
        vkc_rethrow(core);
    }
    vkc_bs_delete(ea);
    vkc_bs_delete(eg);
    vkc_bs_delete(ep);
    xfree(core, when);
    xfree(core, text);
}

/* ===================================================================== */
/* Digest                                                                  */
/* ===================================================================== */

void vkc_xmp_get_digest(vkc_xmp_packet *p, unsigned char digest[16])
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    vkc_hash_digest(p->optdigest, &ctx);
    if (p->text != NULL && p->text->len > 0) MD5_Update(&ctx, vkc_bs_get_cptr(p->text), p->text->len);
    MD5_Final(digest, &ctx);
}

void vkc_xmp_set_opt_digest(vkc_xmp_packet *p, const unsigned char digest[16])
{
    memcpy(p->optdigest, digest, 16);
}
