// quarrywind-config-check: reads a configuration file as quarrywind-server does and lists the
// keys the service does not know, which it skips without a word (a misspelt [history] table
// leaves the history off), each with the known key it most likely stands for; then whatever
// the service itself would refuse in the file.
#include "cli.hpp"
#include "command_line.hpp"
#include "config.hpp"
#include "config_keys.hpp"
#include "error.hpp"
#include "text.hpp"
#include "utf8.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

namespace keys = qw::config_keys;

struct Finding {
  toml::source_position where;  // line 0 when the reader does not know it
  std::string path;             // as written: dotted, with quoted segments where TOML needs quotes
  bool table = false;
  std::optional<std::string_view> meant;
};

// Optimal string alignment distance: an insertion, deletion, substitution or swap of two
// neighbouring letters costs 1 each ("histroy" is 1 from "history").
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string_view parent_of(std::string_view path) {
  const auto dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : path.substr(0, dot);
}

std::string_view name_of(std::string_view path) { return path.substr(path.rfind('.') + 1); }

// The known key most likely meant by the unknown `name` in the table at `parent`: the one whose
// own name is nearest, the same table first among equals; none when even the nearest differs in
// more than a third of the longer name's letters (one, for short names).
std::optional<std::string_view> meant(std::string_view parent, std::string_view name) {
  std::optional<std::string_view> best;
  std::size_t best_cost = 0;
  for (const keys::Key& key : keys::all()) {
    const std::string_view known = name_of(key.path);
    const std::size_t d = distance(name, known);
    if (d > std::max<std::size_t>(1, std::max(name.size(), known.size()) / 3)) continue;
    const std::size_t cost = 2 * d + (parent_of(key.path) == parent ? 0 : 1);
    if (!best || cost < best_cost) {
      best = key.path;
      best_cost = cost;
    }
  }
  return best;
}

std::string shown_segment(std::string_view name) {
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (bare) return std::string(name);
  std::string out;
  qw::text::append_quoted(out, name);
  return out;
}

// Every key of `table` (at `path`, shown as `shown`) and below that the service does not read. An
// unknown table is one finding, whatever it holds; a known one of the wrong type is left to
// the service's own reader.
void find_unknown(const toml::table& table, const std::string& path, const std::string& shown,
                  std::vector<Finding>& out) {
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    const std::string key_path = path.empty() ? std::string(name) : path + "." + std::string(name);
    const std::string key_shown = (shown.empty() ? "" : shown + ".") + shown_segment(name);
    // No known name holds a dot, so a quoted "a.b" cannot stand for the path a.b.
    const keys::Key* known = name.find('.') == std::string_view::npos ? keys::find(key_path) : nullptr;
    if (known == nullptr) {
      const toml::source_position at = key.source().begin.line != 0 ? key.source().begin : node.source().begin;
      out.push_back({at, key_shown, node.is_table(), meant(path, name)});
    } else if (known->kind == keys::Kind::table && node.is_table()) {
      find_unknown(*node.as_table(), key_path, key_shown, out);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Lists the keys of a quarrywind-server configuration that the service does not know, each with the "
               "known key it most likely stands for, and what the service would refuse in the file.",
               "quarrywind-config-check");
  std::string path;
  app.add_option("CONFIG", path,
                 std::string("Configuration file [default: $QUARRYWIND_CONFIG, else ") + qw::kDefaultConfigPath + "]")
      ->type_name("");
  app.footer(
      "Exit status: 0 when every key is known and the service accepts the file; 1 when a key is unknown, the "
      "service would refuse the file, or it cannot be read; 2 for usage errors.");
  if (auto status = qw::tools::parse_command_line(app, argc, argv)) return *status;
  // The service's rule: the argument, else the environment (when not empty), else the default.
  if (app.count("CONFIG") == 0) {
    const char* env = std::getenv("QUARRYWIND_CONFIG");
    path = env != nullptr && *env != '\0' ? env : qw::kDefaultConfigPath;
  }
  const std::string shown = qw::utf8::lossy(path);

  std::string text;
  qw::Error failure("");
  if (!qw::read_whole_file(path, text, &failure)) {
    std::cerr << "quarrywind-config-check: cannot read " << shown << ": " << failure.message() << '\n';
    return 1;
  }
  if (!qw::utf8::valid(text)) {
    std::cout << shown << ": stream did not contain valid UTF-8\n";
    return 1;
  }
  // What the service would say about the file, syntax errors included, in its own words.
  const auto verdict = qw::parse_config(text);

  std::string_view document = text;
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  toml::table root;
  try {
    root = toml::parse(document);
  } catch (const toml::parse_error& e) {
    // The service's reader positions the message as the service reports it.
    std::cout << shown << ": not valid TOML: " << (verdict ? std::string(e.description()) : verdict.error().message())
              << '\n';
    return 1;
  }

  std::vector<Finding> findings;
  find_unknown(root, "", "", findings);
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    // Positions the reader does not know go last.
    return std::tuple(a.where.line == 0, a.where.line, a.where.column) <
           std::tuple(b.where.line == 0, b.where.line, b.where.column);
  });
  for (const Finding& f : findings) {
    std::cout << shown;
    if (f.where.line != 0) std::cout << ':' << f.where.line;
    std::cout << ": unknown " << (f.table ? "table" : "key") << " `" << f.path << '`';
    if (f.meant) std::cout << " (did you mean `" << *f.meant << "`?)";
    std::cout << '\n';
  }
  if (!verdict) std::cout << shown << ": quarrywind-server refuses it: " << verdict.error().message() << '\n';
  if (findings.empty() && verdict) std::cout << shown << ": every key is known and quarrywind-server accepts it\n";
  return findings.empty() && verdict ? 0 : 1;
}
