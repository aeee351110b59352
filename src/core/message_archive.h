#pragma once
// The message archive as delivery and the spam stage see it: hand a message over, and
// report later that a message turned out to be spam. Until the archive is set up nothing
// listens, and a call costs a virtual call.
//
// Thread-safety: called from every delivery worker at once; the archive guards itself.

#include <string>
#include <string_view>

namespace fm {

class IMessageArchive {
 public:
  virtual ~IMessageArchive() = default;
  // Takes the message file at `path` for the archive; the caller never changes that file
  // afterwards (a rewrite is a new file put in its place). Never waits for a database.
  // Once archived, the file is kept as a spare of `spare_folder` when that is not empty
  // (store/spare_files.h), instead of being deleted.
  virtual void Add(const std::string& /*path*/, const std::string& /*spare_folder*/) {}
  // The message whose header block is `header` was judged spam after it was handed over.
  virtual void MarkSpam(std::string_view /*header*/) {}
};

}  // namespace fm
