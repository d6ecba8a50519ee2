// Normalized events as the translator writes them, for tests that send frames.
#pragma once

#include <string>

namespace qw::test {

// A valid event; `seq` makes its time, id, account and URL distinct.
std::string event_json(int seq, const std::string& kind = "create", const std::string& visibility = "public",
                       const std::string& author = "node-a.example", const std::string& languages = "[\"en\"]",
                       const std::string& text = "hello");

}  // namespace qw::test
