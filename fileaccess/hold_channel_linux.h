// One connection to whatever enforces a holder's holds in the kernel: the
// holder's own answering process or the hold service. Both speak the
// messages of hold_protocol_linux.h over a SOCK_SEQPACKET socket, so the
// holder asks, releases and hears refusals alike through this class; only
// how the connection is made differs. Internal to fileaccess; Linux only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "fileaccess/hold_protocol_linux.h"

namespace fileaccess::detail {

// Sends one message without waiting, with `fd` as its one SCM_RIGHTS
// descriptor when it is not -1. False when the whole message was not sent.
bool send_message(int socket, const void* message, std::size_t size, int fd = -1);

// Receives one message without waiting: its size, 0 once the peer has
// ended, or -1 with errno (EAGAIN when none is waiting). A descriptor that
// came with it is returned in `fd` (else -1); the caller closes it.
long receive_message(int socket, void* buffer, std::size_t size, int& fd);

class HoldChannel {
 public:
  // Takes `socket`, a connected SOCK_SEQPACKET socket.
  explicit HoldChannel(int socket) : socket_(socket) {}
  ~HoldChannel();
  HoldChannel(const HoldChannel&) = delete;
  HoldChannel& operator=(const HoldChannel&) = delete;

  // Readable when the peer has said something or has ended.
  int descriptor() const { return socket_; }
  bool ended() const { return ended_; }

  // Asks for the hold on `fd` (sent as a descriptor, never as a path) and
  // waits, up to `deadline_ms`, for its answer. Refusal reports that come
  // first are kept for next_refusal(). False when the peer ended, broke the
  // protocol or did not answer in time; the channel has then ended.
  bool hold(int fd, std::uint32_t id, bool report, int deadline_ms, protocol::HoldAnswer& answer);

  // Ends the hold asked for under `id`; the others stay.
  void release(std::uint32_t id);

  // The next refusal report, without waiting: false when there is none,
  // and then ended() tells whether the peer is gone.
  bool next_refusal(protocol::Refused& refused);

 private:
  // Reads one message without waiting; false when there is none. A message
  // that breaks the protocol ends the channel.
  bool read_one(protocol::HoldAnswer* answer, bool& got_answer);
  void end();

  int socket_;
  bool ended_ = false;
  std::deque<protocol::Refused> refusals_;
};

// What a holder tells a person about a reason the service gave.
std::string describe_answer(const protocol::HoldAnswer& answer);

}  // namespace fileaccess::detail
