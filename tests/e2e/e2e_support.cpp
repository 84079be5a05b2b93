/*
 * Sets up what an end-to-end test needs: a simulated card under a unique name, and a server
 * process that gets the card through its environment. start_server hands the server over only
 * after a good start-up reply. Set-up and transport failures throw, while an error the server
 * sends back is returned by command. Standard error serves both log_messages and the sanitizer
 * check in the Server destructor.
 */
#include "e2e_support.hpp"

#include <pthread.h>
#include <sched.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace morvane::e2e {

bool realtime_allowed() {
  static const bool allowed = [] {
    bool ok = false;
    // Probes on a short-lived thread, so that a granted SCHED_FIFO ends with that thread and the
    // caller keeps its own scheduling. The join makes `ok` ready to read.
    std::thread probe([&ok] {
      sched_param p{};
      p.sched_priority = sched_get_priority_min(SCHED_FIFO);
      ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    });
    probe.join();
    return ok;
  }();
  return allowed;
}

TestCard::TestCard(std::string_view model) : shm(sim::unique_shm_name("ctl")) {
  env = sim::simcard_env(shm, model);
  view = sim::CardView::create(env);
  if (!view) throw std::runtime_error("cannot create simulated card: " + env);
}

TestCard::~TestCard() {
  view.reset();
  sim::remove_card(shm);
}

Server::~Server() {
  // A moved-from Server holds no process, so there is nothing to check.
  if (!p_) return;
  const std::string text = p_->stderr_text();
  if (text.find("Sanitizer") != std::string::npos) ADD_FAILURE() << "sanitizer report:\n" << text;
}

Server start_server(const TestCard* card, std::optional<std::string> log) {
  test::ServerOptions options;
  if (card) {
    options.card_index = 0;
    options.env.emplace_back("MORVANE_SIMCARD", card->env);
  }
  if (log) options.env.emplace_back("MORVANE_LOG", *log);
  auto server = std::make_unique<test::ServerProcess>(options);
  auto reply = server->read_reply();
  if (!reply.ok() || !reply.value().ok()) {
    throw std::runtime_error("no start-up reply; stderr: " + server->stderr_text());
  }
  return Server(std::move(server));
}

Result<void, Error> command(test::ServerProcess& server, const ControlCommand& c) {
  if (!server.send(c).ok()) throw std::runtime_error("cannot send a command");
  auto reply = server.read_reply();
  if (!reply.ok()) {
    throw std::runtime_error("no reply: " + reply.error().to_string() + "; stderr: " +
                             server.stderr_text());
  }
  return std::move(reply).value();
}

std::vector<std::string> log_messages(const std::string& stderr_text, std::string_view target) {
  std::vector<std::string> out;
  std::istringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) {
    const size_t sep = line.find(" > ");
    // Below 7, sep - 7 would wrap around to a huge length.
    if (sep == std::string::npos || sep < 7) continue;
    std::string_view head(line.data() + 7, sep - 7);  // " LEVEL " then the padded target
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    if (head == target) out.push_back(line.substr(sep + 3));
  }
  return out;
}

}  // namespace morvane::e2e
