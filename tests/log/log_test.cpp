// The logger: line format, target padding, colour rules, filter directives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "log/log.hpp"

namespace morvane::log {
namespace {

// Points standard error at a memory file (or a given descriptor) for the
// test's lifetime.
class StderrRedirect {
 public:
  // Without an argument, standard error goes to a new memory file that text() can read back. A
  // descriptor passed in stays the caller's: it is neither stored nor closed here.
  explicit StderrRedirect(int target = -1) {
    // The dup2 below closes whatever descriptor 2 refers to, so a duplicate has to be taken first
    // or the destructor would have nothing to restore.
    saved_ = ::dup(STDERR_FILENO);
    file_ = target != -1 ? -1 : ::memfd_create("log_test", 0);
    ::dup2(target != -1 ? target : file_, STDERR_FILENO);
  }
  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (file_ != -1) ::close(file_);
  }
  // Reads with pread at its own offset because file_ and descriptor 2 share one file position. A
  // plain read would start where the last write ended and find nothing, and seeking back would
  // make later lines overwrite earlier ones. It can therefore be called repeatedly while the
  // redirect is active.
  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  int saved_;
  // Stays -1 when the caller supplied the descriptor; pread then fails and text() returns an empty
  // string.
  int file_;
};

TEST(LogLine, PlainFormatAndLevelWords) {
  StderrRedirect err;
  // The second argument says whether the output is a terminal; false keeps escape codes out even
  // though the terminal type is "xterm".
  init("trace", false, "xterm", nullptr);
  write(Level::Error, kTargetServer, "e");
  write(Level::Warn, kTargetServer, "w");
  write(Level::Info, kTargetServer, "i");
  write(Level::Debug, kTargetServer, "d");
  write(Level::Trace, kTargetServer, "t");
  EXPECT_EQ(err.text(),
            " ERROR morvane_aja_server > e\n"
            " WARN  morvane_aja_server > w\n"
            " INFO  morvane_aja_server > i\n"
            " DEBUG morvane_aja_server > d\n"
            " TRACE morvane_aja_server > t\n");
}

// The padding width only grows. The 28-character target raises it, so the next 18-character one
// gets 10 extra spaces and the 24-character one gets 4. The first line is expected without
// padding, so init must start the width afresh whatever earlier tests logged.
TEST(LogLine, TargetsArePaddedToTheWidestSoFar) {
  StderrRedirect err;
  init("info", false, nullptr, nullptr);
  write(Level::Info, kTargetServer, "a");    // 18 characters
  write(Level::Info, kTargetRenderer, "b");  // 28 characters
  write(Level::Info, kTargetServer, "c");
  write(Level::Info, kTargetText, "d");
  EXPECT_EQ(err.text(),
            " INFO  morvane_aja_server > a\n"
            " INFO  morvane_aja_server::renderer > b\n"
            " INFO  morvane_aja_server           > c\n"
            " INFO  morvane_aja_server::text     > d\n");
}

// The padding blank of a four-letter level word lies inside the coloured span. The longer target
// "abc" comes last because it would otherwise pad the "a" lines to three characters.
TEST(LogLine, ColourWrapsLevelAndTarget) {
  StderrRedirect err;
  init("trace", true, "xterm", nullptr);
  write(Level::Error, "a", "m");
  write(Level::Warn, "a", "m");
  write(Level::Info, "a", "m");
  write(Level::Debug, "a", "m");
  write(Level::Trace, "abc", "m");
  EXPECT_EQ(err.text(),
            " \x1b[0m\x1b[31mERROR\x1b[0m \x1b[0m\x1b[1ma\x1b[0m > m\n"
            " \x1b[0m\x1b[33mWARN \x1b[0m \x1b[0m\x1b[1ma\x1b[0m > m\n"
            " \x1b[0m\x1b[32mINFO \x1b[0m \x1b[0m\x1b[1ma\x1b[0m > m\n"
            " \x1b[0m\x1b[34mDEBUG\x1b[0m \x1b[0m\x1b[1ma\x1b[0m > m\n"
            " \x1b[0m\x1b[35mTRACE\x1b[0m \x1b[0m\x1b[1mabc\x1b[0m > m\n");
}

// Colour needs a terminal, a terminal type that is set and not exactly "dumb", and no NO_COLOR
// variable. Setting that variable turns colour off even when it is empty, and "dumb-ish" shows
// that the whole type is compared, not a prefix.
TEST(LogLine, ColourRules) {
  struct Case {
    bool terminal;
    const char* term;
    const char* no_color;
    bool colour;
  };
  const Case cases[] = {
      {true, "xterm", nullptr, true},   {true, "dumb", nullptr, false},
      {true, nullptr, nullptr, false},  {true, "xterm", "", false},
      {true, "xterm", "1", false},      {false, "xterm", nullptr, false},
      {true, "dumb-ish", nullptr, true},
  };
  for (const auto& c : cases) {
    StderrRedirect err;
    init("error", c.terminal, c.term, c.no_color);
    // An error record passes the "error" filter, so each case produces a line and a missing escape
    // byte can only mean that colour is off.
    write(Level::Error, "t", "m");
    EXPECT_EQ(err.text().find('\x1b') != std::string::npos, c.colour)
        << c.terminal << " " << (c.term ? c.term : "(unset)") << " "
        << (c.no_color ? c.no_color : "(unset)");
  }
}

// Reads what arrived on the pseudo-terminal's master side.
std::string drain(int master) {
  std::string out;
  char buffer[4096];
  pollfd p{master, POLLIN, 0};
  // Gathers output until the master has been quiet for 100 ms. Without the poll, read would block
  // once the data ran out, because the test still holds the slave open.
  while (::poll(&p, 1, 100) > 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(LogLine, TerminalIsDetectedFromTheRealStandardError) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw;
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // no \n -> \r\n translation
  ::tcsetattr(slave, TCSANOW, &raw);
  const char* saved_term = std::getenv("TERM");
  // A later setenv may invalidate the pointer getenv returned, so the value is copied now;
  // afterwards saved_term only tells whether the variable was set.
  const std::string term_copy = saved_term ? saved_term : "";
  ::setenv("TERM", "xterm", 1);
  ::setenv("MORVANE_LOG", "info", 1);
  ::unsetenv("NO_COLOR");
  {
    // The inner scope puts the real standard error back before the expectation runs, so a failure
    // message does not end up in the pseudo-terminal.
    StderrRedirect err(slave);
    init_from_environment();
    LOG_INFO(kTargetServer, "on a {}", "terminal");
  }
  EXPECT_EQ(drain(master),
            " \x1b[0m\x1b[32mINFO \x1b[0m \x1b[0m\x1b[1mmorvane_aja_server\x1b[0m > on a terminal\n");
  ::setenv("NO_COLOR", "", 1);
  {
    StderrRedirect err(slave);
    init_from_environment();
    LOG_INFO(kTargetServer, "NO_COLOR set");
  }
  EXPECT_EQ(drain(master), " INFO  morvane_aja_server > NO_COLOR set\n");
  {
    StderrRedirect err;  // a file, not a terminal
    ::unsetenv("NO_COLOR");
    // TERM is still "xterm" and NO_COLOR is gone, so only the file behind standard error can
    // explain the plain line.
    init_from_environment();
    LOG_INFO(kTargetServer, "to a file");
    EXPECT_EQ(err.text(), " INFO  morvane_aja_server > to a file\n");
  }
  ::unsetenv("MORVANE_LOG");
  if (saved_term) ::setenv("TERM", term_copy.c_str(), 1); else ::unsetenv("TERM");
  ::close(slave);
  ::close(master);
}

struct FilterCase {
  const char* filter_text;
  Level level;
  const char* target;
  bool enabled;
};

TEST(Filter, Directives) {
  const char* r = "morvane_aja_server::renderer";
  const char* s = "morvane_aja_server";
  const char* t = "morvane_aja_server::text";
  // A directive covers its target and the modules below it, but not a longer name such as
  // "rendererx". Targets that no directive matches still log errors. The more specific target wins
  // in either order, a bare target enables trace, and malformed directives leave errors enabled.
  const FilterCase cases[] = {
      {nullptr, Level::Error, s, true},
      {nullptr, Level::Warn, s, false},
      {"", Level::Error, r, true},
      {"", Level::Warn, r, false},
      {"info", Level::Info, t, true},
      {"info", Level::Debug, t, false},
      {"INFO", Level::Info, "gpu", true},
      {" info , ", Level::Info, s, true},
      {"morvane_aja_server::renderer=trace", Level::Trace, r, true},
      {"morvane_aja_server::renderer=trace", Level::Trace, "morvane_aja_server::renderer::x", true},
      {"morvane_aja_server::renderer=trace", Level::Info, "morvane_aja_server::rendererx", false},
      {"morvane_aja_server::renderer=trace", Level::Error, "morvane_aja_server::rendererx", true},
      {"morvane_aja_server::renderer=trace", Level::Info, s, false},
      {"morvane_aja_server::renderer=trace", Level::Error, s, true},
      {"warn,morvane_aja_server::text=debug", Level::Debug, t, true},
      {"warn,morvane_aja_server::text=debug", Level::Info, r, false},
      {"warn,morvane_aja_server::text=debug", Level::Warn, r, true},
      {"morvane_aja_server=info,morvane_aja_server::renderer=off", Level::Error, r, false},
      {"morvane_aja_server=info,morvane_aja_server::renderer=off", Level::Info, t, true},
      {"morvane_aja_server::renderer=off,morvane_aja_server=info", Level::Error, r, false},
      {"morvane_aja_server", Level::Trace, t, true},
      {"debug,info", Level::Debug, s, false},  // the later directive wins
      {"off", Level::Error, s, false},
      {"bogus=loud", Level::Warn, s, false},
      {"bogus=loud", Level::Error, s, true},
      {"=info", Level::Info, s, false},
      {"\xff", Level::Error, s, true},
      {"\xff", Level::Info, s, false},
  };
  for (const auto& c : cases) {
    init(c.filter_text, false, nullptr, nullptr);
    // A record has to pass both the global level check and the check for its target, so the table
    // tests the two together.
    EXPECT_EQ(level_possible(c.level) && enabled(c.level, c.target), c.enabled)
        << (c.filter_text ? c.filter_text : "(unset)") << " level " << static_cast<int>(c.level) << " "
        << c.target;
  }
}

// The global maximum has to admit the most verbose directive even if it names a single target:
// "error,morvane_aja_server::text=trace" gives Trace. A lower value would drop records that the
// target's own directive allows.
TEST(Filter, GlobalMaximumIsTheMostVerboseDirective) {
  const std::pair<const char*, Level> cases[] = {
      {nullptr, Level::Error},
      {"warn", Level::Warn},
      {"error,morvane_aja_server::text=trace", Level::Trace},
      {"morvane_aja_server::renderer=info", Level::Info},
      {"off", Level::Off},
  };
  for (const auto& [filter_text, max] : cases) {
    init(filter_text, false, nullptr, nullptr);
    EXPECT_EQ(g_max_level.load(), max) << (filter_text ? filter_text : "(unset)");
  }
}

TEST(Filter, ArgumentsOfDisabledRecordsAreNotEvaluated) {
  StderrRedirect err;
  init("info", false, nullptr, nullptr);
  int calls = 0;
  auto count = [&] { return ++calls; };
  // Debug is disabled under "info", so count() must not run here. If it did, the next record would
  // print 2 instead of 1.
  LOG_DEBUG(kTargetServer, "{}", count());
  LOG_INFO(kTargetServer, "{}", count());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.text(), " INFO  morvane_aja_server > 1\n");
}

TEST(LogLine, LinesFromManyThreadsStayWhole) {
  StderrRedirect err;
  init("info", false, nullptr, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes t while the threads are
    // running.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOG_INFO(kTargetText, "thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(err.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.rfind(" INFO  morvane_aja_server::text > thread ", 0), 0u) << line;
    // The last 101 characters are the separating space and the 100 x's, so text from another
    // thread mixed into the tail shows up here.
    EXPECT_EQ(line.substr(line.size() - 101), " " + std::string(100, 'x'));
  }
  // All 1600 records must arrive as separate lines; a lost or merged record changes the count even
  // if the remaining lines look whole.
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace morvane::log
