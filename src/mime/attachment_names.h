#pragma once
// Names for message parts shown as attachments: the name the sender gave, or a made-up
// "ATT00001.ext" whose extension follows the part's content type so that the receiving
// program still opens it with the right application.

#include <array>
#include <string>
#include <string_view>

namespace fm {

// One row per extension: the extension with its dot, a blank, its customary MIME type.
// Rows are searched in order and the first match wins, so where several extensions share
// a type (audio/basic, video/quicktime, ...) the earlier row decides.
inline constexpr std::size_t kExtensionRows = 106;
extern const std::array<std::string_view, kExtensionRows> kExtensionTable;

// What a part whose type matches no row is called.
inline constexpr std::string_view kDefaultExtension = ".dat";

// The extension (with its dot) of the first row whose type equals the media type of
// `content_type`, compared without regard to case; parameters after ";" and surrounding
// blanks are ignored. ".dat" when no row matches.
std::string ExtensionForContentType(std::string_view content_type);

// The name of the part whose header block is `part_header`: the "filename" parameter of
// Content-Disposition, else the "name" parameter of Content-Type (RFC 2231 forms
// included), with RFC 2047 encoded words decoded to UTF-8 (senders put them there even
// though MIME forbids it, and every mail client decodes them); else "ATT" + `counter` as
// five digits + the extension of its content type (text/plain, thus ".txt", when the part
// has no Content-Type, as MIME defines). The name is the sender's text: a caller that
// uses it as a file name must make it safe first.
std::string AttachmentName(std::string_view part_header, int counter);

}  // namespace fm
