/* XMP schema tables: the properties and PDF/A usage of the standard
 * schemas, the value types, the document-information mapping, the PDF/A
 * extension-schema descriptions of the identification schemas and the
 * history templates, with the lookups that read only these tables.  Owns
 * nothing at run time.  Calls the XMP engine's semantic comparison. */
#include <stdio.h>
#include <string.h>

#include "vkc.h"
#include "vkx_xmp.h"
#include "vkx_xmpint.h"

#define VKC_UNIT "vkx_xmpschema"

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
// Each property list, like the dc list above it, ends with a row whose name is the empty string.
// Names carry their prefix, as in "pdf:Producer". The sentinel row still holds numbers in its
// other fields, so only the empty name tells it apart from a property.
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
// The three pdfaid properties carry 0x42 in their third field, the same value as the "part" and
// "conformance" rows of the document-information mapping further down.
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
// The property names here use the prefix "xapG:", while this list's row in the schema table has
// the prefix "xmpG". The names in a list therefore do not always start with the prefix column of
// their schema row.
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
// The third fields of the pdfe, pdfuaid, pdfvcrid and pdfvtid properties match the flags of their
// schema's usage row, except that the properties may also carry 0x2. For example, pdfuaid has
// 0xC002 against usage 0xC000, and pdfe has 0xC00 in both.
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
// These five lists name the fields used inside extension-schema descriptions, such as
// pdfaExtension:schemas, pdfaSchema:prefix and pdfaProperty:valueType in the description texts
// below. Each of the five schemas uses the usage_extension_schema row in the schema table.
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
// The third fields 0x302 and 0x102 are the same values that the GTS_PDFXVersion and Trapped rows
// of the document-information mapping carry in their last field.
static const vkc_xmp_property xmp_pdfxid_proplist[] = {
    {"pdfxid:GTS_PDFXVersion", 0x8, 0x302, 3},
    {"pdfxid:Trapped", 0x8, 0x102, 3},
    {"", 0x1, 0x1, 3},
};
// photoshop:SupplementalCategories appears twice. The two rows differ in their second field (0x8
// against 0x1020) and their last field (1 against 2). A search by name alone finds the first row,
// so only the last field separates the two.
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
// The names use the prefix "aux:", while the schema row for this list is "exif_aux". A check of
// the prefix column does not match "aux".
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
// The stEvt names action, softwareAgent, parameters and when are the fields that the two history
// templates below fill in.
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

/* Usage rows ({flags, PDF/A levels}, a row of flags 1 ends the list)
 * shared by several schemas. */
/* Known at every PDF/A level, without a mark. */
static const vkc_xmp_usage usage_known[] = {{0x2, 3}, {0x1, 1}};
/* Marked 0x10 (described by an extension schema) in PDF/A-1, known from PDF/A-2 on. */
static const vkc_xmp_usage usage_known_from_2[] = {{0x10, 1}, {0x2, 2}, {0x1, 1}};
/* The schemas that describe extension schemas themselves. */
static const vkc_xmp_usage usage_extension_schema[] = {{0xE, 3}, {0x1, 1}};
/* Marked 0x10 (described by an extension schema) at every level. */
static const vkc_xmp_usage usage_needs_extension[] = {{0x10, 3}, {0x1, 1}};
// Unlike the other identification schemas, pdfaid applies to the level value 3, as usage_known
// does. Its flags are 0x4A rather than 0x2, and its properties carry 0x42.
static const vkc_xmp_usage xmp_pdfaid_usage[] = {{0x4A, 3}, {0x1, 1}};
// Each of these identification schemas has a single usage row with level value 1, followed by the
// flags-1 sentinel. Its flags equal the third field of the schema's properties with 0x2 cleared:
// pdfvtid 0x3002 gives 0x3000, pdfvcrid 0x30002 gives 0x30000, and pdfxid 0x302 gives 0x300.
static const vkc_xmp_usage xmp_pdfe_usage[] = {{0xC00, 1}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfuaid_usage[] = {{0xC000, 1}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfvcrid_usage[] = {{0x30000, 1}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfvtid_usage[] = {{0x3000, 1}, {0x1, 1}};
static const vkc_xmp_usage xmp_pdfxid_usage[] = {{0x300, 1}, {0x1, 1}};

// Each row pairs a prefix and a namespace URI with a usage list and a property list. The row index
// is what vkc_xmp_standard_row_of_uri returns, so inserting or moving a row changes the index of
// every later schema. The rows for xmpS, crs and Iptc4xmpCore have a NULL property list, so any
// walk over property lists must check for NULL first. The lookups below scan exactly
// VKC_XMP_NSCHEMAS rows.
const vkc_xmp_standard_schema vkc_xmp_standard_schemas[VKC_XMP_NSCHEMAS] = {
    {"dc", "http://purl.org/dc/elements/1.1/", usage_known, xmp_dc_proplist},
    {"pdf", "http://ns.adobe.com/pdf/1.3/", usage_known, xmp_pdf_proplist},
    {"xmp", "http://ns.adobe.com/xap/1.0/", usage_known, xmp_xmp_proplist},
    {"xmpMM", "http://ns.adobe.com/xap/1.0/mm/", usage_known, xmp_xmpMM_proplist},
    {"pdfaid", "http://www.aiim.org/pdfa/ns/id/", xmp_pdfaid_usage, xmp_pdfaid_proplist},
    {"xmpS", "http://ns.adobe.com/xap/1.0/s/", usage_needs_extension, NULL},
    {"xmpBJ", "http://ns.adobe.com/xap/1.0/bj/", usage_known, xmp_xmpBJ_proplist},
    {"xmpRights", "http://ns.adobe.com/xap/1.0/rights/", usage_known, xmp_xmpRights_proplist},
    {"xmpG", "http://ns.adobe.com/xap/1.0/g/", usage_known_from_2, xmp_xmpG_proplist},
    {"stFnt", "http://ns.adobe.com/xap/1.0/sType/Font#", usage_known_from_2, xmp_stFnt_proplist},
    {"xmpTPg", "http://ns.adobe.com/xap/1.0/t/pg/", usage_known, xmp_xmpTPg_proplist},
    {"xmpDM", "http://ns.adobe.com/xmp/1.0/DynamicMedia/", usage_known_from_2, xmp_xmpDM_proplist},
    {"pdfe", "http://www.aiim.org/pdfe/ns/id/", xmp_pdfe_usage, xmp_pdfe_proplist},
    {"pdfuaid", "http://www.aiim.org/pdfua/ns/id/", xmp_pdfuaid_usage, xmp_pdfuaid_proplist},
    {"pdfvcrid", "http://www.npes.org/pdfvcr/ns/id/", xmp_pdfvcrid_usage, xmp_pdfvcrid_proplist},
    {"pdfvtid", "http://www.npes.org/pdfvt/ns/id/", xmp_pdfvtid_usage, xmp_pdfvtid_proplist},
    {"pdfaExtension", "http://www.aiim.org/pdfa/ns/extension/", usage_extension_schema, xmp_pdfaExtension_proplist},
    {"pdfaSchema", "http://www.aiim.org/pdfa/ns/schema#", usage_extension_schema, xmp_pdfaSchema_proplist},
    {"pdfaProperty", "http://www.aiim.org/pdfa/ns/property#", usage_extension_schema, xmp_pdfaProperty_proplist},
    {"pdfaType", "http://www.aiim.org/pdfa/ns/type#", usage_extension_schema, xmp_pdfaType_proplist},
    {"pdfaField", "http://www.aiim.org/pdfa/ns/field#", usage_extension_schema, xmp_pdfaField_proplist},
    {"pdfxid", "http://www.npes.org/pdfx/ns/id/", xmp_pdfxid_usage, xmp_pdfxid_proplist},
    {"photoshop", "http://ns.adobe.com/photoshop/1.0/", usage_known, xmp_photoshop_proplist},
    {"crs", "http://ns.adobe.com/camera-rawsettings/1.0/", usage_known_from_2, NULL},
    {"exif", "http://ns.adobe.com/exif/1.0/", usage_known, xmp_exif_proplist},
    {"exif_aux", "http://ns.adobe.com/exif/1.0/aux/", usage_known_from_2, xmp_exif_aux_proplist},
    {"tiff", "http://ns.adobe.com/tiff/1.0/", usage_known, xmp_tiff_proplist},
    {"Iptc4xmpCore", "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", usage_needs_extension, NULL},
    {"stDim", "http://ns.adobe.com/xap/1.0/sType/Dimensions#", usage_known, xmp_stDim_proplist},
    {"xmpGImg", "http://ns.adobe.com/xap/1.0/g/img/", usage_known, xmp_xmpGImg_proplist},
    {"stEvt", "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#", usage_known, xmp_stEvt_proplist},
    {"stRef", "http://ns.adobe.com/xap/1.0/sType/ResourceRef#", usage_known, xmp_stRef_proplist},
    {"stVer", "http://ns.adobe.com/xap/1.0/sType/Version#", usage_known, xmp_stVer_proplist},
    {"stJob", "http://ns.adobe.com/xap/1.0/sType/Job#", usage_known, xmp_stJob_proplist},
    {"xmpidq", "http://ns.adobe.com/xmp/Identifier/qual/1.0/", usage_known, xmp_xmpidq_proplist},
};

// Each type pairs a name with a forms bit set. The lookups below read bit 0x2 as case sensitivity,
// bits 0x10, 0x20 and 0x40 as the three choice wordings, and bits 0x100, 0x200 and 0x400 as the
// alt, bag and seq container forms. vkc_xmp_is_standard_type hardcodes the rows 3–7, 8 and 25–28,
// so reordering this list changes what it accepts. The extra slot holds the row with an empty name
// and forms 0.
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

// Maps a key to a prefix, a namespace URI and an XMP property name, with two flag words. Many keys
// have several rows, and both lookups below return the first match, so row order sets precedence.
// For example, "Title" yields dc:title before pdf, xmp and xap. The "xap" and "xapMM" rows reuse
// the NS_XMP and NS_XMPMM URIs and have 0x1 in their last field, where the matching rows have 0x2.
// The 38th row is the all-empty sentinel.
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

// Describes a single schema, pdfvcrid, with one Text property, GTS_PDFVCRVersion. The pdfx text
// above describes two schemas: pdf, for its Trapped property, and pdfxid.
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

// Describes pdfvtid with two properties. GTS_PDFVTVersion is typed Text and GTS_PDFVTModDate is
// typed Date, in line with the two rows of the pdfvtid property list.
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

// Describes pdfuaid with part as Integer and amd and corr as Text. The description lists them in
// the order part, amd, corr, while the property list has part, corr, amd. The rdf:Seq preserves
// the order written here.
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

// The index selects the description text in the fixed order PDF/X, PDF/VCR, PDF/VT, PDF/UA, so
// this order must stay in step with whatever index a caller uses for each mode.
const char *const vkc_xmp_ext_texts[4] = {xmp_ext_pdfx, xmp_ext_pdfvcr, xmp_ext_pdfvt, xmp_ext_pdfua};

// Builds the opening rdf:RDF element from VKC_XMP_NS_RDF by string-literal concatenation, so both
// history templates share the namespace constant instead of repeating it.
#define RDF_TEXT_OPEN "<rdf:RDF xmlns:rdf='" VKC_XMP_NS_RDF "'>\n"

// A one-entry xmpMM:History sequence with three conversion specifiers, filled in the order action,
// softwareAgent, when. The action and agent fields use %s; the when field uses %a.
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

// The same as the first template, with a %s for stEvt:parameters placed between softwareAgent and
// when. Arguments must therefore be supplied in the order action, agent, parameters, when.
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
/* Lookups in the tables                                                   */
/* ===================================================================== */

int vkc_xmp_is_standard_prefix(const char *prefix)
{
    // A NULL prefix is not standard. Otherwise strcmp makes this an exact, case-sensitive match
    // against the prefix column of the schema table. Property-name prefixes such as "xapG" or
    // "aux" do not appear in that column, so they give 0.
    if (prefix == NULL) return 0;
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++)
        if (strcmp(vkc_xmp_standard_schemas[i].prefix, prefix) == 0) return 1;
    return 0;
}

// Returns the index of the first schema row whose URI sem_eq accepts against the first n bytes
// given, or -1 when uri is NULL or no row matches. The table URI is passed with its own strlen
// length.
int vkc_xmp_standard_row_of_uri_n(const char *uri, size_t n)
{
    if (uri == NULL) return -1;
    for (int i = 0; i < VKC_XMP_NSCHEMAS; i++) {
        const char *u = vkc_xmp_standard_schemas[i].uri;
        if (sem_eq(u, strlen(u), uri, n, 1)) return i;
    }
    return -1;
}

int vkc_xmp_standard_row_of_uri(const char *uri)
{
    // Convenience form for a NUL-terminated URI. It maps NULL to -1 before strlen is reached.
    return uri == NULL ? -1 : vkc_xmp_standard_row_of_uri_n(uri, strlen(uri));
}


// Scans the mapping rows in table order and returns the first row whose key matches. If a prefix
// is given, that row's prefix must match too. For example, key "Author" with no prefix gives the
// dc creator row, and with prefix "pdf" it gives the pdf Author row. The key is not checked for
// NULL here; vkc_xmp_find_property_by_key does that.
const vkc_xmp_docinfo_property *vkc_xmp_docinfo_row_by_key(const char *key, const char *prefix)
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
    // Screens a NULL key, then delegates. This is the way to reach an "xap" row, by passing prefix
    // "xap", since the search by name and namespace below stops at an earlier row.
    if (key == NULL) return NULL;
    return vkc_xmp_docinfo_row_by_key(key, prefix);
}

// Returns the first mapping row whose XMP property name matches and, when uri is not NULL, whose
// namespace URI matches as well; a NULL uri accepts any namespace. For example, "CreatorTool" with
// NS_XMP matches the xmp row before the later xap row that has the same name and URI. Every "xap"
// row has such an earlier twin.
const vkc_xmp_docinfo_property *vkc_xmp_find_property_by_entry_ns(const char *xmpname, const char *uri)
{
    if (xmpname == NULL) return NULL;
    for (int i = 0; i < XMP_DOCINFO_ROWS; i++) {
        const vkc_xmp_docinfo_property *r = &vkc_xmp_docinfo_properties[i];
        if (byte_eq(r->xmpname, xmpname) && (uri == NULL || byte_eq(r->uri, uri))) return r;
    }
    return NULL;
}
// The case-sensitivity flag comes from bit 0x2 of the type's forms. No row of the type table sets
// that bit (the values are 0x771, 0x10771, 0x10001, 0x1, 0x101, 0x701 and 0x10701), so cs is 0 for
// every current row.
static int type_text_eq(int row, const char *built, const char *text)
{
    int cs = (vkc_xmp_standard_types_list[row].forms & 0x2) != 0;
    return vkc_xmp_compare_semantic(built, text, cs);
}

// Tests the text against each choice wording that the type's forms allow, optionally preceded by a
// lead word. For Text (forms 0x771) with lead "alt", it tries "alt Choice of Text", "alt Open
// Choice of Text" and "alt Closed Choice of Text". With a NULL lead, the strings start with
// "Choice of" and have no leading space. The packet argument is unused.
int vkc_xmp_is_standard_type_choice(vkc_xmp_packet *p, const char *lead, int row, const char *text)
{
    (void)p;
    // Rejects rows outside the real types, which also keeps the sentinel row out, and a NULL text.
    // Both cases count as no match.
    if (row < 0 || row >= VKC_XMP_NTYPES || text == NULL) return 0;
    static const struct {
        uint32_t bit;
        const char *words;
    } forms[3] = {{0x10, "Choice of"}, {0x20, "Open Choice of"}, {0x40, "Closed Choice of"}};
    const vkc_xmp_type *t = &vkc_xmp_standard_types_list[row];
    // The longest string built here, "seq Closed Choice of DeviceSettings", is 35 characters, well
    // inside 128. A longer type name would only be truncated by snprintf and then fail to match.
    char buf[128];
    for (int i = 0; i < 3; i++) {
        if (!(t->forms & forms[i].bit)) continue;
        snprintf(buf, sizeof buf, "%s%s%s %s", lead ? lead : "", lead ? " " : "", forms[i].words, t->name);
        if (type_text_eq(row, buf, text)) return 1;
    }
    return 0;
}

// Tests the text against "alt", "bag" or "seq" followed by the type name, for each container bit
// set in the forms. For example, Lang Alt (forms 0x101) yields only "alt Lang Alt", while Text
// (0x771) yields all three. The packet argument is unused.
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

// Returns the first type row that accepts the text, or -1. For each row in order it tries the
// plain name, then the choice wordings, then the container forms. For example, "Closed Choice of
// URI" gives row 11, because 0x10771 has bit 0x40 set, "bag Open Choice of Integer" gives row 2,
// and "seq Date" gives row 1 through the container test.
int vkc_xmp_is_standard_type(vkc_xmp_packet *p, const char *text)
{
    if (text == NULL) return -1;
    for (int i = 0; i < VKC_XMP_NTYPES; i++) {
        const vkc_xmp_type *t = &vkc_xmp_standard_types_list[i];
        if (type_text_eq(i, t->name, text)) return i;
        // Rows 3 to 7 (Boolean, Choice, Alt, Bag, Seq) accept only their plain name. The continue
        // also skips the container test for them.
        if (i >= 3 && i <= 7) continue;
        // Rows 25 to 28 (ProperName, RenditionClass, ResourceEvent, ResourceRef) skip every choice
        // wording, even where their forms set choice bits, and still reach the container test
        // below.
        if (!(i >= 25 && i <= 28)) {
            if (vkc_xmp_is_standard_type_choice(p, NULL, i, text)) return i;
            // A lead word is tried only when the matching container bit is set. For Text (0x771)
            // this allows "alt", "bag" and "seq" leads, while Boolean's 0x10001 has neither choice
            // nor container bits.
            if ((t->forms & 0x100) && vkc_xmp_is_standard_type_choice(p, "alt", i, text)) return i;
            // Row 8 (Lang Alt) is an alt container by name, so bag and seq leads are never tried
            // for it. Its forms 0x101 lack those bits in any case.
            if (i != 8) {
                if ((t->forms & 0x200) && vkc_xmp_is_standard_type_choice(p, "bag", i, text)) return i;
                if ((t->forms & 0x400) && vkc_xmp_is_standard_type_choice(p, "seq", i, text)) return i;
            }
        }
        // Reached by every row outside 3 to 7, including 25 to 28 and row 8, so forms such as "alt
        // Lang Alt" or "seq ResourceEvent" are still recognised.
        if (vkc_xmp_is_standard_type_container(p, i, text)) return i;
    }
    return -1;
}
