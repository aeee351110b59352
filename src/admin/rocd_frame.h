#pragma once
// The framing of the remote-operation protocol and the strict readers and writers of the
// frame bodies. A frame is an 8-byte header (code, body length; both 32-bit big-endian)
// and the body. Requests have odd codes 3..109, the server's frames even codes; a reply
// carries the request's code plus one and starts with a 32-bit big-endian status.
//
// Body fields (docs/remote-operation.md has every layout):
//   - number: 32-bit big-endian unsigned;
//   - fixed text: a field of a set width, the text NUL-padded. In a request the text must
//     leave room for at least one NUL, so a field without one is malformed; a reply field
//     may be filled to its full width (a 64-character domain in a 64-byte field);
//   - text: a number giving the byte count, then that many bytes (UTF-8, no NUL needed).
// Readers fail (and stay failed) on any field that runs past the body; a layout is read
// completely and a body with bytes left over is malformed too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fm::rocd {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kFirstCode = 2;
inline constexpr std::uint32_t kLastCode = 110;
// The receive buffer of a connection: one whole frame must fit, so this bounds a body.
inline constexpr std::size_t kReceiveBuffer = 131073;
inline constexpr std::size_t kMaxBody = kReceiveBuffer - kHeaderSize;

struct Frame {
  std::uint32_t code = 0;
  std::string body;
};

// Collects the bytes of one connection and cuts them into frames. Holds at most
// kReceiveBuffer bytes: the caller asks Room() before reading more.
class FrameReader {
 public:
  enum class Result {
    kNeedMore,  // no complete frame buffered yet
    kFrame,     // `out` holds the next frame (its code is within kFirstCode..kLastCode)
    kRefused,   // a frame with a code outside the range was skipped; ask again
    kTooLong,   // the announced body exceeds kMaxBody: the stream cannot be followed
  };

  // Appends `data`; false (and nothing appended) when it would exceed the buffer.
  bool Feed(std::string_view data);
  Result Next(Frame& out);
  // How many more bytes Feed takes now.
  std::size_t Room() const { return kReceiveBuffer - (buffer_.size() - start_); }
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // bytes of buffer_ already handed out
};

std::uint32_t LoadU32(const char* bytes);
void AppendU32(std::string& out, std::uint32_t value);
std::string EncodeFrame(std::uint32_t code, std::string_view body);

class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}

  BodyReader& Number(std::uint32_t& out);
  BodyReader& Fixed(std::size_t width, std::string& out);
  BodyReader& Text(std::string& out);
  // The next `count` bytes as they are.
  BodyReader& Bytes(std::size_t count, std::string& out);
  // Everything not read yet.
  BodyReader& Rest(std::string& out);
  BodyReader& Skip(std::size_t count);

  // True when every read so far succeeded.
  bool Ok() const { return ok_; }
  // True when every read succeeded and the whole body was read.
  bool Complete() const { return ok_ && offset_ == body_.size(); }
  std::size_t Offset() const { return offset_; }

 private:
  bool Take(std::size_t count, std::string_view& out);

  std::string_view body_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

class BodyWriter {
 public:
  BodyWriter& Number(std::uint32_t value);
  // `text` NUL-padded to `width` (cut to `width` bytes when longer).
  BodyWriter& Fixed(std::size_t width, std::string_view text);
  BodyWriter& Text(std::string_view text);
  BodyWriter& Bytes(std::string_view bytes);

  const std::string& Data() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

}  // namespace fm::rocd
