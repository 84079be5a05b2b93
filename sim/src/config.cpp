// MORVANE_SIMCARD: key=value entries separated by new lines or ';'. Keys
// apply to every card; "cardN.key" applies to card N only.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "shared.hpp"

namespace morvane::sim {
namespace {

// Returns a view into the caller's text, not a copy. Dropping '\r' lets files with CRLF line ends
// parse; '\n' is not dropped, as entries are split at it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The end counts as a separator, which yields the last item, and is tested first so that s[i]
    // is not read beyond the text. Empty items are kept: "1,,2" gives three, and an empty text
    // gives one.
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

bool parse_u64(std::string_view s, uint64_t& out) {
  int base = 10;
  // A bare "0x" is too short to count as hex; it is read as decimal and fails at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // The whole text must be consumed, so "12ab" fails, as do signs and values beyond 64 bits. After
  // a failure out may already hold the part that was read.
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_u32(std::string_view s, uint32_t& out) {
  uint64_t v = 0;
  // Unlike parse_u64, this leaves out untouched on failure, which parse_code relies on no further
  // than trying the text as characters next.
  if (!parse_u64(s, v) || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool parse_bool(std::string_view s, bool& out) {
  if (s == "1" || s == "true" || s == "yes" || s == "on") return out = true, true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return out = false, true;
  return false;
}

// An application code in decimal, 0x hex or as four characters.
bool parse_code(std::string_view s, uint32_t& out) {
  // Numbers come first, so "1234" is the decimal number and not four characters. "ABCD" is no
  // number and becomes 0x41424344, the first character in the top byte.
  if (parse_u32(s, out)) return true;
  if (s.size() != 4) return false;
  out = 0;
  for (char c : s) out = out << 8 | static_cast<uint8_t>(c);
  return true;
}

bool parse_list(std::string_view s, std::vector<uint32_t>& out) {
  // A list replaces the previous one, so a card's own entry does not add to the common one.
  out.clear();
  if (s == "none" || s.empty()) return true;
  for (auto item : split(s, ",")) {
    uint32_t v = 0;
    if (!parse_u32(item, v)) return false;
    out.push_back(v);
  }
  return true;
}

// op, op@N (from the N-th call on) or op@N-M (calls N to M).
bool parse_faults(std::string_view s, std::vector<FaultRule>& out) {
  out.clear();
  if (s == "none" || s.empty()) return true;
  for (auto item : split(s, ",")) {
    FaultRule rule;
    auto at = item.find('@');
    rule.op = std::string(trim(item.substr(0, at)));
    if (rule.op.empty()) return false;
    if (at != std::string_view::npos) {
      auto range = item.substr(at + 1);
      auto dash = range.find('-');
      // "Connect@3-5" gives first = 3 and last = 5, while "Connect@3" leaves last at its default.
      // Calls count from 1, so 0 is refused. The name is not checked against the existing
      // operations.
      if (!parse_u64(range.substr(0, dash), rule.first) || rule.first == 0) return false;
      if (dash != std::string_view::npos &&
          (!parse_u64(range.substr(dash + 1), rule.last) || rule.last < rule.first)) {
        return false;
      }
    }
    out.push_back(std::move(rule));
  }
  return true;
}

// Sets one key on one card and returns false for an unknown key or a bad value. Some values are
// stored before their range is checked, so after false the card must be discarded, as parse_config
// does by giving up the whole configuration.
bool apply(CardModel& c, std::string_view key, std::string_view value) {
  Model& m = c.model;
  if (key == "frame_stores") return parse_u32(value, m.frame_stores) && m.frame_stores <= kMaxChannels;
  if (key == "sdi_outputs") return parse_u32(value, m.sdi_outputs) && m.sdi_outputs <= kMaxChannels;
  if (key == "bidi") return parse_bool(value, m.bidirectional_sdi);
  if (key == "ltc_inputs") return parse_u32(value, m.ltc_inputs) && m.ltc_inputs <= kMaxLtcInputs;
  if (key == "ltc_on_ref") return parse_bool(value, m.ltc_on_ref_port);
  if (key == "ready") return parse_bool(value, m.ready);
  if (key == "can_connect_rom") return parse_bool(value, m.can_connect_rom);
  // With slots of 8 MiB, the limit of 1024 frames caps frame memory at 8 GiB.
  if (key == "frames") return parse_u32(value, m.frames) && m.frames > 0 && m.frames <= 1024;
  if (key == "ref_format") return parse_u32(value, m.ref_format) && find_format(m.ref_format);
  if (key == "default_format") {
    return parse_u32(value, m.default_format) && find_format(m.default_format);
  }
  if (key == "device_id") return parse_u32(value, m.device_id);
  if (key == "formats") {
    if (value == "all") return m.formats = all_formats(), true;
    if (!parse_list(value, m.formats) || m.formats.size() > kMaxFormats) return false;
    for (auto f : m.formats) {
      if (!find_format(f)) return false;
    }
    return true;
  }
  if (key == "ltc_present") return parse_list(value, c.ltc_present);
  if (key == "claimed_by") {
    if (value == "none") return c.claimed_by.reset(), true;
    auto colon = value.find(':');
    uint32_t code = 0;
    uint64_t pid = 0;
    // The form is code or code:pid. Without a colon the pid stays 0, which Claim defines as a
    // holder that never dies.
    if (!parse_code(value.substr(0, colon), code)) return false;
    if (colon != std::string_view::npos && (!parse_u64(value.substr(colon + 1), pid) || pid > INT32_MAX)) {
      return false;
    }
    c.claimed_by = std::pair{code, static_cast<int32_t>(pid)};
    return true;
  }
  if (key == "fail") return parse_faults(value, c.faults);
  return false;
}

}  // namespace

// Needs a non-null error, which is written without a check on each failure. An empty text is valid
// and gives the default card set.
std::optional<SimConfig> parse_config(std::string_view text, std::string* error) {
  std::string file_text;
  // A text without any '=' cannot hold an entry, so it is taken as the path of a model file.
  if (!trim(text).empty() && text.find('=') == std::string_view::npos) {
    std::ifstream in{std::string(trim(text))};
    if (!in) {
      *error = fmt::format("cannot read model file {}", trim(text));
      return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    file_text = ss.str();
    // The keys and values collected below are views into this text, so file_text is declared at
    // function level to outlive them.
    text = file_text;
  }
  SimConfig cfg;
  CardModel base;
  base.model.formats = all_formats();
  base.ltc_present = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<std::pair<uint32_t, std::pair<std::string_view, std::string_view>>> per_card;
  std::vector<std::pair<std::string_view, std::string_view>> global;
  // A ';' ends a comment too: in "# off; frames=8" the second part is a live entry.
  for (auto line : split(text, "\n;")) {
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      *error = fmt::format("entry without '=': {}", line);
      return std::nullopt;
    }
    // Only the first '=' separates, so a value may contain more of them.
    auto key = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    if (key == "shm") {
      if (value.empty() || value.find('/') != std::string_view::npos) {
        *error = fmt::format("bad shm name: {}", value);
        return std::nullopt;
      }
      cfg.shm_name = std::string(value);
    } else if (key == "cards") {
      if (!parse_u32(value, cfg.cards) || cfg.cards > kMaxCards) {
        *error = fmt::format("bad card count: {}", value);
        return std::nullopt;
      }
    } else if (key.starts_with("card") && key.find('.') != std::string_view::npos) {
      auto dot = key.find('.');
      uint32_t n = 0;
      // In "card1.frames" the dot is at 5, so the number is the one character from position 4.
      // Cards count from 0.
      if (!parse_u32(key.substr(4, dot - 4), n) || n >= kMaxCards) {
        *error = fmt::format("bad card prefix: {}", key);
        return std::nullopt;
      }
      // Kept until the common entries have been applied, so a card's own value wins even when it
      // stands earlier in the text. Among entries of the same kind the later one wins.
      per_card.push_back({n, {key.substr(dot + 1), value}});
    } else {
      global.push_back({key, value});
    }
  }
  for (auto [key, value] : global) {
    if (!apply(base, key, value)) {
      *error = fmt::format("bad entry: {}={}", key, value);
      return std::nullopt;
    }
  }
  // Starts with the full kMaxCards so that an entry for a card beyond the configured count has a
  // place and is still checked; the resize below then drops that card.
  cfg.card.assign(kMaxCards, base);
  for (auto& [n, kv] : per_card) {
    if (!apply(cfg.card[n], kv.first, kv.second)) {
      *error = fmt::format("bad entry: card{}.{}={}", n, kv.first, kv.second);
      return std::nullopt;
    }
  }
  cfg.card.resize(cfg.cards);
  // Reached only when the whole text was good, so a failed parse registers no model.
  for (auto& c : cfg.card) register_model(c.model);
  return cfg;
}

std::optional<SimConfig> config_from_environment() {
  // Read afresh on each call, so a changed variable affects the next Card::open(). An unset
  // variable acts like an empty one.
  const char* env = std::getenv("MORVANE_SIMCARD");
  std::string error;
  auto cfg = parse_config(env ? env : "", &error);
  if (!cfg) std::fprintf(stderr, "simulated card: unusable MORVANE_SIMCARD: %s\n", error.c_str());
  return cfg;
}

}  // namespace morvane::sim
