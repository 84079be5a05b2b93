#include "shared/shared_state.hpp"

#include <limits>

#include <fmt/format.h>

#include "morvane/protocol/debug.hpp"

namespace morvane {

void CommandSlot::store(CommandList list) {
  MutexLock lock(mu_);
  list_ = std::move(list);  // the replaced list is freed here, under the lock
  has_list_.store(true, std::memory_order_release);
}

std::optional<CommandList> CommandSlot::take() {
  // The render thread looks at every slot on every pass, nearly always to
  // find it empty: that look takes no lock. A list stored just after it is
  // taken by the next pass.
  if (!has_list_.load(std::memory_order_acquire)) return std::nullopt;
  MutexLock lock(mu_);
  std::optional<CommandList> out = std::move(list_);
  list_.reset();
  has_list_.store(false, std::memory_order_relaxed);
  return out;
}

std::optional<CommandList> CommandSlot::copy() const {
  MutexLock lock(mu_);
  return list_;
}

std::string CommandSlot::debug_form() const {
  if (!mu_.try_lock()) return "<locked>";
  std::string out = debug_string(list_);
  mu_.unlock();
  return out;
}

std::optional<CommandList> copy_for_redraw(std::atomic<bool>& should_render,
                                           const CommandSlot& slot) {
  if (!should_render.load(std::memory_order_relaxed)) return std::nullopt;
  should_render.store(false, std::memory_order_relaxed);
  return slot.copy();
}

void ChannelMap::insert(uint32_t num, ChannelEntry entry) {
  ChannelEntry replaced;  // let go of an old pair after the lock is released
  mu_.lock();
  auto [it, inserted] = entries_.try_emplace(num, std::move(entry));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  mu_.unlock();
}

std::size_t ChannelMap::size() const {
  mu_.lock_shared();
  std::size_t n = entries_.size();
  mu_.unlock_shared();
  return n;
}

ChannelMap::ReadLock::ReadLock(const ChannelMap& map) : map_(map) { map_.mu_.lock_shared(); }

ChannelMap::ReadLock::~ReadLock() { map_.mu_.unlock_shared(); }

// The analysis cannot follow a scoped lock into its own members; the read
// lock is held for as long as this object lives.
const ChannelEntry* ChannelMap::ReadLock::find(uint32_t num) const MORVANE_NO_THREAD_SAFETY_ANALYSIS {
  auto it = map_.entries_.find(num);
  return it == map_.entries_.end() ? nullptr : &it->second;
}

std::pair<SetupDoneSender, SetupDoneReceiver> make_setup_signal() {
  return bounded_channel<SetupDone>(std::numeric_limits<std::size_t>::max());
}

std::string debug_form(const ChannelSetup& s) {
  return fmt::format(
      "ChannelSetup {{ num: {}, command_recv: {}, fb_w: {}, fb_h: {}, internal_only: {}, "
      "setup_done: SetupDoneSender {{ .. }}, should_render: {} }}",
      s.num, s.command_recv ? s.command_recv->debug_form() : std::string("<none>"), s.fb_w, s.fb_h,
      s.internal_only, s.should_render && s.should_render->load(std::memory_order_relaxed));
}

std::string debug_form(const BitmapSetup& s) {
  return fmt::format("BitmapSetup {{ num: {}, width: {}, height: {}, .. }}", s.num, s.width,
                     s.height);
}

std::string text_form(const EventLoopUserEvent& event) {
  struct Visitor {
    std::string operator()(const WindowSetup& w) const {
      return fmt::format("WindowSetup(WindowSetup {{ num: {} }})", w.num);
    }
    std::string operator()(const ChannelSetup& c) const {
      return fmt::format("ChannelSetup({})", debug_form(c));
    }
    std::string operator()(const BitmapSetup& b) const {
      return fmt::format("BitmapSetup({})", debug_form(b));
    }
  };
  return std::visit(Visitor{}, event);
}

}  // namespace morvane
