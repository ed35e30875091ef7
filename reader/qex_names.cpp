/* The table of PDF names the reader knows, sorted byte-wise so that a name id
 * (the index into the table) is found by binary search.  Owns pdf_names;
 * calls the core's sorted-table lookup. */
#define VKC_UNIT "qex_names"
#include "qev.h"

// Keep each entry in ascending byte order, since the lookup depends on it: capitals sort before
// lower case ("Z" before "a"), and a name sorts before any longer name it begins ("RGB" before
// "RGB "). An id is a name's position here, so "A" is 0, "A85" is 1 and "AA" is 2. Inserting a
// name therefore moves the id of every name after it, and the array bound QEV_PDF_NAMES must grow
// with it.
const char *const pdf_names[QEV_PDF_NAMES] = {
    "A", "A85", "AA", "ADBE", "AESV2", "AESV3", "AHx", "AP", "AS", "ASCII85Decode",
    "ASCIIHexDecode", "AcroForm", "ActualText", "Adobe", "Adobe.APS", "Adobe.PPKLite",
    "Adobe.PubSec", "Adobe_CNS1_UCS2", "Adobe_GB1_UCS2", "Adobe_Japan1_UCS2", "Adobe_KR_UCS2",
    "Adobe_Korea1_UCS2", "Annot", "Annots", "Approved", "ArtBox", "Artifact", "AsIs",
    "AuthEvent", "Author", "Authors", "B", "BBox", "BPC", "BaseEncoding", "BaseFont",
    "BitsPerComponent", "BlackIs1", "BleedBox", "Border", "Btn", "ByteRange", "C", "CCF",
    "CCITTFaxDecode", "CF", "CFM", "CIDFontType0", "CIDFontType0C", "CIDFontType2", "CMYK",
    "CNS1", "CO", "CRLs", "CS", "CalCMYK", "CalGray", "CalRGB", "Catalog", "Certs", "Ch",
    "CheckSum", "Circle", "ColorSpace", "ColorTransform", "Colors", "Columns", "Comment",
    "Confidential", "Contents", "Count", "CreateDate", "CreationDate", "Creator",
    "CreatorTool", "CropBox", "Crypt", "D", "DA", "DCT", "DCTDecode", "DP", "DPartRoot", "DR",
    "DS", "DSS", "DV", "DamagedRowsBeforeError", "Decode", "DecodeParms", "Default",
    "DefaultCMYK", "DefaultGray", "DefaultRGB", "Departmental", "DescendantFonts",
    "Description", "Dest", "DestOutputProfile", "DestOutputProfileRef", "Dests", "DeviceCMYK",
    "DeviceGray", "DeviceN", "DeviceRGB", "Differences", "DocOpen", "DocumentID", "Draft",
    "Dur", "E", "EBX_HANDLER", "EFF", "EFOpen", "ESIC", "EarlyChange", "EmbeddedFiles",
    "EncodedByteAlign", "Encoding", "Encrypt", "EncryptMetadata", "EndOfBlock", "EndOfLine",
    "Entrust.PPKEF", "Experimental", "Expired", "ExtGState", "Extensions", "F", "FDecodeParms",
    "FFilter", "FS", "FT", "False", "FamilyName", "Ff", "Fields", "FileAttachment", "Filter",
    "Final", "First", "FirstChar", "FirstPage", "Fl", "Flags", "FlateDecode", "Font",
    "FontDescriptor", "FontFile", "FontFile2", "FontFile3", "FontMatrix", "FontName",
    "ForComment", "ForPublicRelease", "Form", "FormType", "FreeText", "FullScreen", "G", "GB1",
    "GRAY", "GTS_Encapsulated", "GTS_PDFVCRVersion", "GTS_PDFVTModDate", "GTS_PDFVTVersion",
    "GTS_PDFXConformance", "GTS_PDFXVersion", "GoTo", "GoToR", "Graph", "Group", "H", "Height",
    "Help", "Hid", "Hide", "Highlight", "History", "I", "ICCBased", "ICCVersion", "ID", "IM",
    "ISO_PDFEVersion", "Identity", "Image", "ImageMask", "ImportData", "Index", "Indexed",
    "Info", "Ink", "Insert", "InstanceID", "Intent", "Interpolate", "ItalicAngle", "J",
    "JBIG2Decode", "JPXDecode", "Japan1", "JavaScript", "K", "KR", "Key", "Keywords", "Kids",
    "Korea1", "L", "LZW", "LZWDecode", "Lab", "Last", "LastChar", "LastModified", "LastPage",
    "Launch", "Length", "Length1", "Length2", "Length3", "Limits", "Line", "Linearized",
    "Link", "Location", "Lock", "M", "MCID", "MK", "MacExpertEncoding", "MacRomanEncoding",
    "Mask", "Matrix", "MaxLen", "MediaBox", "Metadata", "MetadataDate", "Microphone",
    "ModDate", "ModifyDate", "N", "Name", "Named", "Names", "NeedAppearances", "NewParagraph",
    "Next", "NextPage", "None", "NotApproved", "NotForPublicRelease", "Note", "Nums", "O",
    "OC", "OCSPs", "OE", "OFF", "ON", "ObjStm", "OpenAction", "Opt", "Ordering", "Outlines",
    "P", "PMD", "PZ", "Page", "PageLabels", "PageLayout", "PageMode", "Pages", "Paperclip",
    "Paragraph", "Parent", "Pattern", "PatternType", "Perms", "PieceInfo", "PlacedGraphic",
    "Popup", "Predictor", "Prev", "PrevPage", "ProcSet", "Producer", "ProfileCS",
    "ProfileName", "Properties", "PushPin", "Q", "R", "RGB", "RGB ", "RL", "RV", "Reason",
    "Rect", "Registry", "ResetForm", "Resource", "Resources", "Root", "Rotate", "Rows",
    "RunLengthDecode", "S", "SMask", "SV", "Separation", "SeparationInfo", "Shading", "Sig",
    "SigFlags", "Size", "Sold", "Sound", "Span", "Speaker", "SpiderInfo", "Square", "St",
    "Stamp", "Standard", "StdCF", "StmF", "StrF", "StrikeOut", "StructParents",
    "StructTreeRoot", "SubFilter", "Subject", "SubmitForm", "Subtype", "Supplement", "T", "TI",
    "TM", "TU", "Tag", "Text", "Thread", "Threads", "Thumb", "Title", "ToUnicode", "TopSecret",
    "Trans", "TrapNet", "Trapped", "TrimBox", "TrueType", "Tx", "Type", "Type0", "Type1",
    "Type1C", "Type3", "U", "UCS", "UE", "URI", "Unchanged", "Underline", "UseNone",
    "UseOutlines", "UseThumbs", "V", "V2", "VRI", "Version", "ViewerPreferences", "W",
    "Weight", "Widget", "Width", "Widths", "WinAnsiEncoding", "X", "XObject", "XRef",
    "XRefStm", "Y", "Z", "a", "adbe.pkcs7.s3", "adbe.pkcs7.s4", "adbe.pkcs7.s5", "r",
};

// Maps a name's text to its position in pdf_names, using the core's sorted-table search over the
// whole table.
int qev_str2nameid(const char *text)
{
    // A null text gives -1 at once and never reaches the table search.
    if (text == NULL) return -1;
    // The whole table is searched, with QEV_PDF_NAMES as its length.
    return vkc_name2idx(pdf_names, QEV_PDF_NAMES, text);
}
