#include "velotrix/platform/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>

#include "velotrix/platform/socket.h"

namespace qel {

namespace {

// The wake-up descriptor's own registration, told apart from every descriptor slot.
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};

std::uint64_t Token(int fd, std::uint32_t generation) noexcept {
  return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::EventLoop() {
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) ThrowSocketError("epoll_create1", errno);
  FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FWakeFd < 0) {
    const int err = errno;
    ::close(FEpoll);
    ThrowSocketError("eventfd", err);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &ev) != 0) {
    const int err = errno;
    ::close(FWakeFd);
    ::close(FEpoll);
    ThrowSocketError("epoll_ctl", err);
  }
}

EventLoop::~EventLoop() {
  ::close(FWakeFd);
  ::close(FEpoll);
}

void EventLoop::Add(int fd, std::uint32_t events, IoHandler& handler) {
  if (fd < 0) throw ESocketError("Cannot watch a closed descriptor");
  if (static_cast<std::size_t>(fd) >= FSlots.size()) FSlots.resize(static_cast<std::size_t>(fd) + 1);
  Slot& s = FSlots[static_cast<std::size_t>(fd)];
  ++s.generation;
  s.handler = &handler;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Token(fd, s.generation);
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    s.handler = nullptr;
    ThrowSocketError("Cannot watch a descriptor", err);
  }
}

void EventLoop::Modify(int fd, std::uint32_t events) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= FSlots.size() || !FSlots[static_cast<std::size_t>(fd)].handler)
    throw ESocketError("Cannot change a descriptor that is not watched");
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Token(fd, FSlots[static_cast<std::size_t>(fd)].generation);
  if (::epoll_ctl(FEpoll, EPOLL_CTL_MOD, fd, &ev) != 0) ThrowSocketError("Cannot change a watched descriptor", errno);
}

void EventLoop::Remove(int fd) noexcept {
  if (fd < 0 || static_cast<std::size_t>(fd) >= FSlots.size()) return;
  Slot& s = FSlots[static_cast<std::size_t>(fd)];
  if (!s.handler) return;
  s.handler = nullptr;
  ++s.generation;  // an event of this round for the old registration is now stale
  ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::Post(Task task) {
  {
    std::lock_guard lock(FMutex);
    FPosted.push_back(std::move(task));
  }
  Wake();
}

EventLoop::TimerId EventLoop::AddTimer(Clock::time_point when, Task task) {
  TimerId id;
  bool earliest;
  {
    std::lock_guard lock(FMutex);
    id = FNextTimer++;
    auto it = FTimers.emplace(when, Timer{id, std::move(task)});
    earliest = it == FTimers.begin();
  }
  // A new earliest deadline shortens the wait in progress; a later one changes nothing.
  if (earliest && !IsLoopThread()) Wake();
  return id;
}

bool EventLoop::CancelTimer(TimerId id) {
  Task dropped;  // destroyed outside the lock: its captures may do anything
  std::lock_guard lock(FMutex);
  for (auto it = FTimers.begin(); it != FTimers.end(); ++it) {
    if (it->second.id == id) {
      dropped = std::move(it->second.task);
      FTimers.erase(it);
      return true;
    }
  }
  return false;
}

void EventLoop::Stop() noexcept {
  FStopped.store(true, std::memory_order_release);
  Wake();
}

void EventLoop::Wake() noexcept {
  if (FWakePending.exchange(true, std::memory_order_acq_rel)) return;  // one write wakes it
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(FWakeFd, &one, sizeof one);
}

void EventLoop::Run() {
  while (!Stopped()) RunOnce(-1);
}

int EventLoop::NextTimeoutMs(int limitMs) {
  std::lock_guard lock(FMutex);
  if (!FPosted.empty()) return 0;
  if (FTimers.empty()) return limitMs;
  const auto now = Clock::now();
  const auto first = FTimers.begin()->first;
  if (first <= now) return 0;
  // Rounded up: waking a little early would only mean a second, empty wait.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
  const int due = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  return limitMs < 0 ? due : std::min(limitMs, due);
}

void EventLoop::RunOnce(int timeoutMs) {
  FThreadId.store(std::this_thread::get_id(), std::memory_order_relaxed);
  const int wait = Stopped() ? 0 : NextTimeoutMs(timeoutMs);
  const int n = ::epoll_wait(FEpoll, FEvents.data(), static_cast<int>(FEvents.size()), wait);
  FRounds.fetch_add(1, std::memory_order_relaxed);
  if (n < 0 && errno != EINTR) ThrowSocketError("epoll_wait", errno);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t token = FEvents[static_cast<std::size_t>(i)].data.u64;
    if (token == kWakeToken) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(FWakeFd, &v, sizeof v);
      FWakePending.store(false, std::memory_order_release);
      continue;
    }
    const auto fd = static_cast<std::size_t>(token & 0xFFFFFFFFu);
    const auto generation = static_cast<std::uint32_t>(token >> 32);
    if (fd >= FSlots.size()) continue;
    const Slot& s = FSlots[fd];
    if (s.handler == nullptr || s.generation != generation) continue;  // removed meanwhile
    s.handler->OnIoReady(FEvents[static_cast<std::size_t>(i)].events);
    if (Stopped()) break;
  }
  RunDue();
}

void EventLoop::RunDue() {
  // A task that raises does not cost the others their turn: the first exception leaves
  // the round once every task and due timer has run.
  std::exception_ptr first;
  auto run = [&first](Task& task) {
    try {
      task();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  {
    std::lock_guard lock(FMutex);
    FRunning.swap(FPosted);
  }
  for (auto& task : FRunning) run(task);
  FRunning.clear();
  // Timers due now; one added by a timer's task for "now" runs in the next round.
  const auto now = Clock::now();
  for (;;) {
    Task task;
    {
      std::lock_guard lock(FMutex);
      if (FTimers.empty() || FTimers.begin()->first > now) break;
      task = std::move(FTimers.begin()->second.task);
      FTimers.erase(FTimers.begin());
    }
    run(task);
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace qel
