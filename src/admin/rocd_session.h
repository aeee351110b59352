#pragma once
// One remote-operation connection, over TCP ("rocd") or the local control socket: the
// greeting with the connection's challenge, then frames read strictly one at a time.
// Each complete request passes the login gate and is answered by its routine on a pool
// worker; the next frame is read only once the reply is written, so a client that never
// reads its replies stops being read (and holds at most one receive buffer).
//
// Refusals: a frame whose code is outside 2..110, an even code, or a code the gate shuts
// gets no reply and the connection goes on; a length above the receive buffer ends the
// connection, since the stream can no longer be followed.

#include <functional>
#include <memory>
#include <string>

#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "net/io_session.h"

namespace fm {

class CSession;

inline constexpr std::uint32_t kGreetingCode = 2;
inline constexpr std::uint32_t kGreetingVersion = 10071;

class CIoRocd : public CIoSession {
 public:
  // `local`: a client of the control socket. `identity` is its login when the socket's
  // rules made one (a client running as the server's own user is the administrator).
  // `on_end` runs when the connection ends (the control socket's client counter).
  CIoRocd(SessionArgs args, std::shared_ptr<CSession> sessions, bool local, rocd::Identity identity = {},
          std::function<void()> on_end = {});
  ~CIoRocd() override;

  bool OnStart() override;
  bool OnReceiveDone(std::string_view data) override;
  bool OnSendDone(std::size_t bytes) override;
  std::size_t ReceiveLimit() const override { return reader_.Room(); }

 private:
  // Answers the buffered frames until one needs a worker or more bytes are needed.
  bool Continue();
  void Answer(rocd::Frame frame, const rocd::Command& command);
  // Names the logged-in account in the connection table (the "connections" list).
  void Describe();

  std::shared_ptr<CSession> sessions_;
  bool local_;
  rocd::Identity identity_;
  std::function<void()> on_end_;
  std::string challenge_;
  rocd::FrameReader reader_;
  bool busy_ = false;  // a request is being answered
};

}  // namespace fm
