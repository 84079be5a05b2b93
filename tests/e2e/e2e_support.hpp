// Helpers of the control-plane end-to-end tests: a simulated card made for one
// test, a server started on it (or without a card), and the skip for machines
// where the server cannot raise its threads to real-time priority.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/sim/inspect.hpp"
#include "test_client.hpp"

namespace morvane::e2e {

// True when this process may run a thread under SCHED_FIFO; the server aborts
// at start-up otherwise, so its end-to-end tests skip.
bool realtime_allowed();

#define MORVANE_SKIP_WITHOUT_REALTIME()                                         \
  do {                                                                          \
    if (!::morvane::e2e::realtime_allowed())                                    \
      GTEST_SKIP() << "SCHED_FIFO not permitted here; the server needs it";     \
  } while (0)

// Polls `done` every millisecond until it holds (true) or `limit` has passed
// (false): for state the server reaches on its own time.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One simulated card under a shared-memory name of its own, removed with it.
struct TestCard {
  explicit TestCard(std::string_view model = {});
  ~TestCard();
  std::string shm;
  std::string env;  // MORVANE_SIMCARD value
  std::unique_ptr<sim::CardView> view;
};

// A started server. When it goes, a sanitizer report on its standard error
// fails the test, whatever the test itself checked.
class Server {
 public:
  explicit Server(std::unique_ptr<test::ServerProcess> p) : p_(std::move(p)) {}
  Server(Server&&) = default;
  ~Server();
  test::ServerProcess* operator->() const { return p_.get(); }
  test::ServerProcess& operator*() const { return *p_; }

 private:
  std::unique_ptr<test::ServerProcess> p_;
};

// Starts the server (on `card`, if given) with MORVANE_LOG = `log` (if given)
// and reads the start-up reply.
Server start_server(const TestCard* card, std::optional<std::string> log = std::nullopt);

// One command, its one plain reply.
Result<void, Error> command(test::ServerProcess& server, const ControlCommand& c);
// The message of each record of `target` on standard error, in order.
std::vector<std::string> log_messages(const std::string& stderr_text, std::string_view target);

}  // namespace morvane::e2e
