/*
 * Implements the big-endian framing and the field codec for frame bodies. FrameReader keeps one
 * connection's unread bytes: Feed appends within the buffer limit after discarding bytes already
 * handed out, and Next cuts off one frame per call. BodyReader takes fields in order and latches
 * failure once any read overruns, so callers chain reads and test Ok or Complete once at the end;
 * BodyWriter appends the same field kinds.
 */
#include "admin/rocd_frame.h"

#include <algorithm>

namespace fm::rocd {

std::uint32_t LoadU32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  // Most significant byte first: the bytes 00 00 01 02 give 258.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

void AppendU32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

std::string EncodeFrame(std::uint32_t code, std::string_view body) {
  std::string frame;
  frame.reserve(kHeaderSize + body.size());
  AppendU32(frame, code);
  AppendU32(frame, static_cast<std::uint32_t>(body.size()));
  frame.append(body);
  return frame;
}

bool FrameReader::Feed(std::string_view data) {
  // Room counts only unconsumed bytes, so a refusal leaves the buffer untouched and the caller
  // must drain frames with Next before feeding more.
  if (data.size() > Room()) return false;
  // Drop what was handed out before growing, so the buffer never outgrows one frame.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data);
  return true;
}

FrameReader::Result FrameReader::Next(Frame& out) {
  const std::size_t available = buffer_.size() - start_;
  if (available < kHeaderSize) return Result::kNeedMore;
  const char* header = buffer_.data() + start_;
  const std::uint32_t code = LoadU32(header);
  const std::uint32_t length = LoadU32(header + 4);
  // The length limit is tested before waiting for the body, so an announcement that could never
  // fit is reported at once instead of stalling on kNeedMore.
  if (length > kMaxBody) return Result::kTooLong;
  if (available - kHeaderSize < length) return Result::kNeedMore;
  const std::size_t body_start = start_ + kHeaderSize;
  // start_ moves past the frame before the code is checked, so an out-of-range frame is dropped
  // whole and the next call starts at the following header.
  start_ = body_start + length;
  if (code < kFirstCode || code > kLastCode) return Result::kRefused;
  out.code = code;
  out.body.assign(buffer_, body_start, length);
  return Result::kFrame;
}

bool BodyReader::Take(std::size_t count, std::string_view& out) {
  // The check is a subtraction, so a huge count cannot overflow offset_ + count. Once ok_ is false
  // every later read fails too and leaves its output unchanged.
  if (!ok_ || body_.size() - offset_ < count) {
    ok_ = false;
    return false;
  }
  out = body_.substr(offset_, count);
  offset_ += count;
  return true;
}

BodyReader& BodyReader::Number(std::uint32_t& out) {
  std::string_view bytes;
  if (Take(4, bytes)) out = LoadU32(bytes.data());
  return *this;
}

BodyReader& BodyReader::Fixed(std::size_t width, std::string& out) {
  std::string_view field;
  if (!Take(width, field)) return *this;
  const std::size_t end = field.find('\0');
  if (end == std::string_view::npos) {
    ok_ = false;  // an unterminated text could run into the next field
    return *this;
  }
  out.assign(field.substr(0, end));
  return *this;
}

BodyReader& BodyReader::Text(std::string& out) {
  std::uint32_t length = 0;
  Number(length);
  return Bytes(length, out);
}

BodyReader& BodyReader::Bytes(std::size_t count, std::string& out) {
  std::string_view bytes;
  if (Take(count, bytes)) out.assign(bytes);
  return *this;
}

// After a failure Rest asks for 0 bytes, which Take still refuses, so `out` keeps its old value.
BodyReader& BodyReader::Rest(std::string& out) { return Bytes(ok_ ? body_.size() - offset_ : 0, out); }

BodyReader& BodyReader::Skip(std::size_t count) {
  std::string_view ignored;
  Take(count, ignored);
  return *this;
}

BodyWriter& BodyWriter::Number(std::uint32_t value) {
  AppendU32(data_, value);
  return *this;
}

BodyWriter& BodyWriter::Fixed(std::size_t width, std::string_view text) {
  const std::size_t used = std::min(text.size(), width);
  data_.append(text.substr(0, used));
  // Text longer than `width` is cut with no NUL left, which reply fields allow.
  data_.append(width - used, '\0');
  return *this;
}

BodyWriter& BodyWriter::Text(std::string_view text) {
  AppendU32(data_, static_cast<std::uint32_t>(text.size()));
  data_.append(text);
  return *this;
}

BodyWriter& BodyWriter::Bytes(std::string_view bytes) {
  data_.append(bytes);
  return *this;
}

}  // namespace fm::rocd
