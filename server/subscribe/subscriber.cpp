#include "subscribe/subscriber.hpp"

#include "subscribe/session.hpp"

namespace qw {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::size_t SubscribeState::worker_of(const asio::any_io_executor& executor) const {
  auto& context = asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < hubs.size(); ++i) {
    if (&hubs[i]->context() == &context) return i;
  }
  return 0;
}

void run_subscriber(tcp::socket socket, Filters filters, const SubscribeState& state, std::string received,
                    std::shared_ptr<ConnectionCaps::Hold> counted, std::optional<EventStreamStart> stream) {
  const std::size_t worker = state.worker_of(socket.get_executor());
  // The session owns its socket and lives exactly as long as the connection: its count goes
  // with it.
  auto session = std::make_shared<Session>(std::move(socket), std::move(filters), state, worker, stream,
                                           std::move(counted));
  session->start(std::move(received));
}

}  // namespace qw
