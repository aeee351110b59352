/*
 * Runs one remote-operation connection: on start it sends a greeting carrying a fresh challenge,
 * then feeds received bytes to a frame reader and answers each odd request code with code + 1.
 * Handlers run on a worker thread with a Call that shares this connection's identity, challenge
 * and the web-session table, so login requests change the identity that later requests are gated
 * by. Only one request is in flight at a time: busy_ keeps send completions from parsing the next
 * frame until the worker's reply has been posted.
 */
#include "admin/rocd_session.h"

#include "core/svr_context.h"
#include "net/connection_monitor.h"

namespace fm {

CIoRocd::CIoRocd(SessionArgs args, std::shared_ptr<CSession> sessions, bool local, rocd::Identity identity,
                 std::function<void()> on_end)
    : CIoSession(std::move(args)), sessions_(std::move(sessions)), local_(local), identity_(std::move(identity)),
      on_end_(std::move(on_end)), challenge_(rocd::NewChallenge()) {
  // Control-socket clients and fresh TCP clients arrive without an address in their identity, so
  // the socket's peer address is used.
  if (identity_.client_ip.empty()) identity_.client_ip = PeerIp();
}

CIoRocd::~CIoRocd() {
  // The control socket's release callback runs when the connection object goes away.
  if (on_end_) on_end_();
}

bool CIoRocd::OnStart() {
  rocd::BodyWriter greeting;
  greeting.Number(kGreetingVersion).Bytes(challenge_);
  PostSend(rocd::EncodeFrame(kGreetingCode, greeting.Data()));
  return true;
}

bool CIoRocd::OnSendDone(std::size_t) {
  // While a request is on a worker, send completions do not resume parsing; the reply's own send
  // completion does that later.
  if (busy_) return true;
  return Continue();
}

bool CIoRocd::OnReceiveDone(std::string_view data) {
  if (Record() != nullptr) Record()->Touch();
  if (!reader_.Feed(data)) return false;
  return Continue();
}

bool CIoRocd::Continue() {
  rocd::Frame frame;
  while (true) {
    switch (reader_.Next(frame)) {
      case rocd::FrameReader::Result::kNeedMore:
        PostReceive();
        return true;
      case rocd::FrameReader::Result::kTooLong:
        return false;
      case rocd::FrameReader::Result::kRefused:
        // Refused frames are dropped, and parsing moves on to the next one.
        continue;
      case rocd::FrameReader::Result::kFrame:
        break;
    }
    // Even codes are the server's replies, so a client sending one gets no answer.
    if (frame.code % 2 == 0) continue;  // the server's codes: nothing to answer
    const rocd::Command* command = rocd::FindCommand(frame.code);
    if (command == nullptr) {
      // A request code with no operation here: say so rather than leave the client waiting.
      rocd::BodyWriter reply;
      reply.Number(rocd::kNotAvailable);
      // Returns without parsing further; the next frame is read when this reply's send completes.
      PostSend(rocd::EncodeFrame(frame.code + 1, reply.Data()));
      return true;
    }
    // A frame that fails the gate is dropped silently, and the loop moves on to the next one.
    if (!rocd::PassesGate(identity_, *command, frame.body)) continue;
    Answer(std::move(frame), *command);
    return true;
  }
}

void CIoRocd::Describe() {
  if (Record() == nullptr || identity_.user.empty()) return;
  std::string who = identity_.user;
  if (!identity_.domain.empty()) who += "@" + identity_.domain;
  Context().ConnectionMonitor()->SetDescription(PeerIp(), Service(), PeerPort(), who);
}

void CIoRocd::Answer(rocd::Frame frame, const rocd::Command& command) {
  busy_ = true;
  auto run = [this, frame = std::move(frame), &command]() {
    rocd::Call call{Context(), *sessions_, identity_, challenge_, PeerIp(), local_, frame.body};
    rocd::Reply reply;
    try {
      // An exception from a handler becomes kFailed instead of ending the connection.
      reply = rocd::Permitted(identity_, command) ? command.handler(call) : rocd::Fail(rocd::kNoPermission);
    } catch (const std::exception&) {
      reply = rocd::Fail(rocd::kFailed);
    }
    // A successful login updates this connection's description in the monitor with user@domain.
    if (reply.status == rocd::kOk && rocd::IsLoginCode(frame.code)) Describe();
    rocd::BodyWriter body;
    body.Number(reply.status);
    // Failed replies carry only the status, with no handler fields.
    if (reply.status == rocd::kOk) body.Bytes(reply.fields);
    std::string bytes = rocd::EncodeFrame(frame.code + 1, body.Data());
    return bytes;
  };
  // The no-op request is answered at once on the I/O thread with busy_ cleared, so its send
  // completion resumes parsing normally.
  if (command.code == rocd::kNoopCode) {
    // The cheapest request is answered at once: no disk, no worker hand-off.
    busy_ = false;
    PostSend(run());
    return;
  }
  RunOffIoThread([this, run = std::move(run)]() mutable {
    std::string bytes = run();
    RunOnIoThread([this, bytes = std::move(bytes)]() mutable {
      // busy_ is cleared on the I/O thread just before the send, so the completion of that send
      // continues parsing.
      busy_ = false;
      PostSend(std::move(bytes));
    });
  });
}

}  // namespace fm
