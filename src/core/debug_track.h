#pragma once
// A debug track: a trace file of one operation (a message being processed) in
// debuglog/, named "{GUID}.tmp.txt". The owner removes it when the operation ends
// normally, so a file left in debuglog marks an operation that did not finish and shows
// how far it got. Owned by one thread; not thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace fm {

class CDebugTrack {
 public:
  // Creates the file in `folder` with its header. False (and every later call does
  // nothing) when the file cannot be created.
  bool Begin(const std::string& folder);
  // "hh:mm:ss.mmm [Info]" then the text as given, then "[/Info]".
  void Info(std::string_view text);
  // "hh:mm:ss.mmm [Verbose] text" with the text's leading and trailing line breaks removed.
  void Verbose(std::string_view text);
  // As Verbose with "[Error]", and marks the track as having an error.
  void Error(std::string_view text);
  // As Error, followed by "[ErrorCode] 0x%08x: <description>" underlined with asterisks.
  void Error(uint32_t code, std::string_view text, std::string_view description);
  // Deletes the file: the operation ended normally.
  void Remove();

  bool HasError() const { return has_error_; }
  const std::string& Path() const { return path_; }

 private:
  void Entry(std::string_view level, std::string_view text);
  void Write(std::string_view text);

  std::string path_;
  bool has_error_ = false;
};

// A new random GUID in registry form: "{8-4-4-4-12}" upper-case hex digits.
std::string NewGuidText();

}  // namespace fm
