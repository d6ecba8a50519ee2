/*
 * Builds one event as JSON by plain string joining, with time, id, URL and account all derived
 * from one number.
 */
#include "events.hpp"

namespace qw::test {

std::string event_json(int seq, const std::string& kind, const std::string& visibility, const std::string& author,
                       const std::string& languages, const std::string& text) {
  // Nothing is escaped here, so callers pass JSON-ready text. Accounts repeat every 97 events: seq
  // 100 gives user3.
  return "{\"time_us\":" + std::to_string(1700000000000000 + seq) + ",\"kind\":\"" + kind +
         "\",\"source_instance\":\"relay.example\",\"author_instance\":\"" + author +
         "\",\"account\":\"user" + std::to_string(seq % 97) +
         "\",\"source_software\":\"mastodon\",\"url\":\"https://" + author + "/@u/" + std::to_string(seq) +
         "\",\"id\":\"" + std::to_string(seq) + "\",\"text\":\"" + text + "\",\"languages\":" + languages +
         ",\"sensitive\":false,\"visibility\":\"" + visibility + "\",\"tags\":[],\"media_count\":0}";
}

}  // namespace qw::test
