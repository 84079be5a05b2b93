/*
 * Turns a filter text into directives and writes log lines to standard error. init() parses the
 * text, stores the directives with the longest name first and publishes the highest level among
 * them; enabled() then lets the first directive that covers a target decide. write() does no
 * filtering: it builds a line in a per-thread buffer and sends it out under a mutex. The
 * directives and the colour flag have no lock, so init() must finish before other threads log.
 */
#include "log/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "morvane/protocol/wire.hpp"

namespace morvane::log {

std::atomic<Level> g_max_level{Level::Error};

namespace {

struct Directive {
  std::string name;  // empty: every target
  Level level;
};

// Set by init() before any other thread exists, read-only afterwards.
std::vector<Directive> g_directives;  // longest name first
bool g_colour = false;

// The widest target written so far and the lock that keeps each line whole.
std::mutex g_write_mutex;
size_t g_target_width = 0;

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::optional<Level> parse_level(std::string_view word) {
  const std::string w = lower(word);
  if (w == "off") return Level::Off;
  if (w == "error") return Level::Error;
  if (w == "warn") return Level::Warn;
  if (w == "info") return Level::Info;
  if (w == "debug") return Level::Debug;
  if (w == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Directives separated by commas: "level", "target" (everything for that
// target) or "target=level". Unusable directives are skipped.
std::vector<Directive> parse_filter(std::string_view filter_text) {
  std::vector<Directive> out;
  while (true) {
    const size_t comma = filter_text.find(',');
    // With no comma left the count is npos and substr takes the whole rest, so the last directive
    // needs no terminator.
    const std::string_view part = trim(filter_text.substr(0, comma));
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A level word wins over a target of the same name: "debug" sets the level for every
        // target, while "a::b" does not parse as a level and becomes a target at Trace.
        if (auto level = parse_level(part)) {
          out.push_back({"", *level});
        } else {
          out.push_back({std::string(part), Level::Trace});
        }
      } else {
        const std::string_view name = trim(part.substr(0, eq));
        const std::string_view word = trim(part.substr(eq + 1));
        if (auto level = parse_level(word); level && !name.empty()) {
          out.push_back({std::string(name), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    filter_text.remove_prefix(comma + 1);
  }
  // Later directives for the same name win, as a later setting would.
  std::vector<Directive> unique;
  // Walks backwards and keeps the first entry seen for a name: "a=info,a=debug" leaves a at Debug.
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const Directive& d) { return d.name == it->name; })) {
      unique.push_back(*it);
    }
  }
  // enabled() stops at the first match, so "a::b" must come before "a". The empty name, being the
  // shortest, ends up last, which init() relies on.
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.name.size() > b.name.size();
  });
  return unique;
}

// A directive names a module and everything below it: "a::b" covers "a::b"
// and "a::b::c", not "a::bc".
bool covers(std::string_view name, std::string_view target) {
  if (name.empty()) return true;
  if (target.size() < name.size() || target.substr(0, name.size()) != name) return false;
  return target.size() == name.size() || target.substr(name.size(), 2) == "::";
}

// Words are padded to five columns so that the targets line up.
std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "     ";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

void write_to_stderr(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    done += static_cast<size_t>(n);
  }
}

void init(const char* filter_text, bool stderr_is_terminal, const char* term, const char* no_color) {
  std::vector<Directive> directives;
  if (filter_text != nullptr && !check_utf8(filter_text).has_value()) {
    directives = parse_filter(filter_text);
  }
  // Also guarantees that back() below has an element.
  if (directives.empty()) directives.push_back({"", Level::Error});
  // Targets no directive covers keep error records.
  if (directives.back().name != "") directives.push_back({"", Level::Error});

  // With "off" as the whole filter this stays Off, and the macro rejects even errors without
  // calling enabled().
  Level max = Level::Off;
  for (const auto& d : directives) max = std::max(max, d.level);

  g_directives = std::move(directives);
  g_colour = stderr_is_terminal && term != nullptr && std::string_view(term) != "dumb" &&
             no_color == nullptr;
  {
    std::lock_guard lock(g_write_mutex);
    g_target_width = 0;
  }
  g_max_level.store(max, std::memory_order_relaxed);
}

void init_from_environment() {
  init(std::getenv("MORVANE_LOG"), ::isatty(STDERR_FILENO) == 1, std::getenv("TERM"),
       std::getenv("NO_COLOR"));
}

bool enabled(Level level, std::string_view target) {
  // Off is 0 and would pass the comparison below against any directive.
  if (level == Level::Off) return false;
  for (const auto& d : g_directives) {
    // The longer name decides even when it refuses: "a=trace,a::b=off" silences a::b, with no fall
    // back to a.
    if (covers(d.name, target)) return level <= d.level;
  }
  return false;
}

void write(Level level, std::string_view target, std::string_view message) {
  thread_local std::string line;
  std::lock_guard lock(g_write_mutex);
  // Must come before the padding, whose unsigned subtraction would otherwise wrap for a new widest
  // target. After a 28-byte target, an 18-byte one gets 10 spaces.
  g_target_width = std::max(g_target_width, target.size());
  line.clear();
  line += ' ';
  if (g_colour) {
    line += "\x1b[0m";
    line += level_colour(level);
    line += level_word(level);
    line += "\x1b[0m";
  } else {
    line += level_word(level);
  }
  line += ' ';
  if (g_colour) line += "\x1b[0m\x1b[1m";
  line += target;
  line.append(g_target_width - target.size(), ' ');
  if (g_colour) line += "\x1b[0m";
  line += " > ";
  line += message;
  line += '\n';
  // Still under the lock, so a line that takes several write calls is not mixed with another
  // record.
  write_to_stderr(line);
}

}  // namespace morvane::log
