/*
 * Derives a name for a MIME part from its header block, falling back to a generated name whose
 * extension follows the content type. AttachmentName tries the Content-Disposition filename, then
 * the Content-Type name, decoding encoded words in what it finds. Only when neither gives a
 * non-blank name does it number the part and call ExtensionForContentType, which scans
 * kExtensionTable for the media type.
 */
#include "mime/attachment_names.h"

#include <cstdio>

#include "core/text_util.h"
#include "mime/encoded_words.h"
#include "mime/header_fields.h"

namespace fm {

// More rows than kExtensionRows do not compile. Order matters because the first matching type
// wins: audio/basic gives ".ulw" rather than ".snd" or ".au", and application/postscript gives
// ".ps".
const std::array<std::string_view, kExtensionRows> kExtensionTable = {
    ".zip application/zip",
    ".z application/x-compress",
    ".wrl model/vrml",
    ".wmlscriptc application/vnd.wap.wmlscriptc",
    ".wmls text/vnd.wap.wmlscript",
    ".wmlc application/vnd.wap.wmlc",
    ".wml text/vnd.wap.wml",
    ".wbmp image/vnd.wap.wbmp",
    ".svg image/svg+xml",
    ".wav audio/x-wav",
    ".xwd image/x-xwindowdump",
    ".xpm image/x-xpixmap",
    ".xml text/xml",
    ".xbm image/x-xbitmap",
    ".ustar application/x-ustar",
    ".ulw audio/basic",
    ".tsv text/tab-separated-values",
    ".tr application/x-troff",
    ".tif image/tiff",
    ".texi application/x-texinfo",
    ".tex application/x-tex",
    ".tcl application/x-tcl",
    ".tar application/x-tar",
    ".t application/x-troff",
    ".swf application/x-shockwave-flash",
    ".sv4crc application/x-sv4crc",
    ".sv4cpio application/x-sv4cpio",
    ".src application/x-wais-source",
    ".snd audio/basic",
    ".sit application/x-stuffit",
    ".smf audio/x-midi",
    ".shar application/x-shar",
    ".sh application/x-sh",
    ".rtx text/richtext",
    ".rtf application/rtf",
    ".roff application/x-troff",
    ".rm application/vnd.rn-realmedia",
    ".rgb image/x-rgb",
    ".ras image/x-cmu-raster",
    ".qti image/x-quicktime",
    ".qt video/quicktime",
    ".psd image/x-photoshop",
    ".ps application/postscript",
    ".ppm image/x-portable-pixmap",
    ".pnt image/x-macpaint",
    ".pnm image/x-portable-anymap",
    ".png image/png",
    ".pls audio/x-scpls",
    ".pic image/pict",
    ".pgm image/x-portable-graymap",
    ".pdf application/pdf",
    ".pct image/pict",
    ".pbm image/x-portable-bitmap",
    ".oda application/oda",
    ".nc application/x-netcdf",
    ".ms application/x-troff-ms",
    ".mpv2 video/mpeg2",
    ".mpg video/mpeg",
    ".mpega audio/x-mpeg",
    ".mp3 audio/mpeg",
    ".movie video/x-sgi-movie",
    ".mov video/quicktime",
    ".mif application/x-mif",
    ".mid audio/x-midi",
    ".me application/x-troff-me",
    ".man application/x-troff-man",
    ".mac image/x-macpaint",
    ".m3u audio/x-mpegurl",
    ".latex application/x-latex",
    ".kar audio/x-midi",
    ".js application/javascript",
    ".jpg image/jpeg",
    ".jnlp application/x-java-jnlp-file",
    ".jar application/java-archive",
    ".jad text/vnd.sun.j2me.app-descriptor",
    ".ief image/ief",
    ".htm text/html",
    ".htc text/x-component",
    ".hqx application/mac-binhex40",
    ".hdf application/x-hdf",
    ".gz application/x-gzip",
    ".gtar application/x-gtar",
    ".gif image/gif",
    ".eml message/rfc822",
    ".etx text/x-setext",
    ".eps application/postscript",
    ".dvi application/x-dvi",
    ".dv video/x-dv",
    ".txt text/plain",
    ".doc application/msword",
    ".css text/css",
    ".csh application/x-csh",
    ".cer application/x-x509-ca-cert",
    ".cdf application/x-cdf",
    ".body text/html",
    ".bmp image/bmp",
    ".bcpio application/x-bcpio",
    ".avx video/x-rad-screenplay",
    ".avi video/x-msvideo",
    ".au audio/basic",
    ".asf video/x-ms-asf",
    ".art image/x-jg",
    ".aim application/x-aim",
    ".aif audio/x-aiff",
    ".ai application/postscript",
    ".abs audio/x-mpeg",
};

std::string ExtensionForContentType(std::string_view content_type) {
  // Parameters and surrounding blanks are stripped first: " IMAGE/PNG ; name=a" becomes
  // "IMAGE/PNG", which matches the ".png" row regardless of case.
  std::string_view media = TrimView(content_type.substr(0, content_type.find(';')));
  for (std::string_view row : kExtensionTable) {
    // Every row has a blank, which divides extension from type. An empty media type matches no row
    // and gives ".dat".
    std::size_t blank = row.find(' ');
    if (EqualsIgnoreCase(row.substr(blank + 1), media)) return std::string(row.substr(0, blank));
  }
  return std::string(kDefaultExtension);
}

std::string AttachmentName(std::string_view part_header, int counter) {
  std::string field;
  std::string name;
  // A blank name counts as none, so a whitespace-only filename falls through to the Content-Type
  // name and then to a generated name.
  if (GetHeader(part_header, "Content-Disposition", field) && GetParam(field, "filename", name) &&
      !TrimView(name).empty())
    return DecodeWords(name);
  std::string content_type = "text/plain";
  if (GetHeader(part_header, "Content-Type", field)) {
    if (GetParam(field, "name", name) && !TrimView(name).empty()) return DecodeWords(name);
    // A Content-Type without a name still sets the type used for the extension; its parameters are
    // stripped by ExtensionForContentType.
    content_type = field;
  }
  // "ATT" plus at least five digits: 1 gives "ATT00001" and 123456 gives "ATT123456"; 16 bytes
  // hold any int, sign included. With no Content-Type, counter 3 gives "ATT00003.txt".
  char number[16];
  std::snprintf(number, sizeof number, "ATT%05d", counter);
  return number + ExtensionForContentType(content_type);
}

}  // namespace fm
