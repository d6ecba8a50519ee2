// Sends with one sendmsg system call per batch, waiting for room through the event loop when
// the socket is full. Keeps no state of its own: one serves every worker.
#pragma once

#include "send/sender.hpp"

namespace qw::send {

class SendmsgSender final : public Sender {
public:
  Outcome send(boost::asio::ip::tcp::socket& socket, std::span<const iovec> batch, Client& client) override;
};

}  // namespace qw::send
