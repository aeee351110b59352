/*
 * Collects session text into one buffer and hands it to CEventLog::WriteTranscript once it passes
 * kTranscriptBlock, and on Flush or destruction for what remains. Every writer returns at once
 * when the transcript is disabled, so nothing is ever buffered then.
 */
#include "core/transcript.h"

#include <cstdio>

#include "core/event_log.h"
#include "platform/time_format.h"

namespace fm {

CTranscript::CTranscript(CEventLog& log, int index, std::string peer_ip, bool enabled)
    : log_(log), index_(index), peer_ip_(std::move(peer_ip)), enabled_(enabled) {}

CTranscript::~CTranscript() { Flush(); }

void CTranscript::Begin() {
  if (!enabled_) return;
  buffer_ += "\r\n";
  buffer_ += platform::MailDateNow();
  buffer_ += "\r\n";
  FlushIfFull();
}

void CTranscript::Line(std::string_view marker, std::string_view line) {
  if (!enabled_) return;
  buffer_ += marker;
  buffer_ += "\t[";
  buffer_ += peer_ip_;
  buffer_ += "]\t";
  // No line break is added; the caller's line carries its own.
  buffer_ += line;
  FlushIfFull();
}

void CTranscript::Server(std::string_view line) { Line("[S]", line); }
void CTranscript::Client(std::string_view line) { Line("[C]", line); }

void CTranscript::DataReceived(std::size_t bytes) {
  if (!enabled_) return;
  char text[48];
  std::snprintf(text, sizeof text, "[%zu data received]\r\n", bytes);
  Append(text);
}

void CTranscript::DataSent(std::size_t bytes, bool pop3_terminator) {
  if (!enabled_) return;
  char text[48];
  std::snprintf(text, sizeof text, pop3_terminator ? "[%zu data sent]\r\n.\r\n" : "[%zu data sent]\r\n", bytes);
  Append(text);
}

void CTranscript::Append(std::string_view text) {
  if (!enabled_) return;
  buffer_ += text;
  FlushIfFull();
}

void CTranscript::FlushIfFull() {
  // The test is strictly more than the block, so a buffer of exactly 20480 bytes waits for the
  // next addition.
  if (buffer_.size() > kTranscriptBlock) Flush();
}

void CTranscript::Flush() {
  // An empty buffer writes nothing, so a disabled transcript's destructor never touches the log.
  if (buffer_.empty()) return;
  log_.WriteTranscript(index_, buffer_);
  buffer_.clear();
}

}  // namespace fm
