// Sends with one system call per batch (sendmsg, or sendto for a batch of one piece), waiting
// for room through the event loop when the socket is full. Keeps no state of its own: one
// serves every worker.
#pragma once

#include "hot_path.hpp"
#include "send/sender.hpp"

namespace qw::send {

class SendmsgSender final : public Sender {
public:
  QW_HOT_PATH Outcome send(boost::asio::ip::tcp::socket& socket, std::span<const iovec> batch, Client& client) override;
};

}  // namespace qw::send
