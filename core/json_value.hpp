// A generic JSON value held as a tree, as the event's `raw` keeps it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qw {

struct JsonMember;

// Numbers keep their source text.
struct JsonValue {
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // Number: the literal; String: the unescaped text
  std::vector<JsonValue> array;
  std::vector<JsonMember> object;  // members in document order
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

}  // namespace qw
