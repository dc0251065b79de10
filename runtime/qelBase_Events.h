// Event delivery: the notify step, notification list, guard flag and main-thread
// dispatcher of one event kind of one component, written once for every kind.
//
// A component declares one TqelEventKind per event kind, with a Record type holding the
// connection (a std::shared_ptr, so a queued record keeps it alive) and a copy of the
// event's data, the kind's fire step, and for disconnect kinds the step that frees the
// connection once the handler has seen it. Worker threads call Notify; how the record
// reaches the fire step depends on the component's TwsNotifyEvent at that moment:
//   neNoSync        the fire step runs at once on the notifying thread;
//   neAsynchronous  the record is queued and the dispatcher posted to the main thread;
//                   the worker goes on at once;
//   neSynchronous   the same, but the worker waits until the dispatcher has run and
//                   receives the handler's exception, if any.
// The dispatcher never holds a lock while a handler runs: it takes records out of the
// list under the list's lock, releases it, then calls the handler, so a handler may notify,
// disconnect, stop or free the very component (and join its threads) without waiting on a
// lock its caller holds. It delivers records in order, all those of a burst in one run
// (one post per burst), and does nothing when entered again from inside a handler of the
// same kind: the outer run delivers what arrived meanwhile. A handler that raises in the
// asynchronous mode has its exception reported (app's exception handler) and its record
// dropped, and the run goes on with the next record; in the synchronous mode the first
// exception goes back to the waiting worker once the run is over. A disconnect kind frees
// the connection of every record it delivered, raised or not. A kind may name two steps
// that bracket each burst a dispatcher run delivers (for example to send the answers its
// handlers gave in one batch once the burst is through); they run on the main thread,
// with no lock held.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "velotrix/platform/app/main_thread.h"
#include "velotrix/runtime/qelBase_Classes.h"
#include "velotrix/runtime/qelBase_Helpers.h"
#include "velotrix/runtime/qelBase_Lists.h"

namespace qel {

template <typename Record>
class TqelEventKind {
 public:
  using FireStep = std::function<void(Record&)>;
  using FreeStep = std::function<void(Record&)>;
  using ModeSource = std::function<TwsNotifyEvent()>;
  using CopyStep = std::function<void(Record&)>;
  // Called before and after each burst a dispatcher run takes out of the list (for a
  // disconnect kind, each record); the second also when a handler raised or dropped the
  // component. Plain functions: they may not refer to the component.
  struct RunSteps {
    void (*begin)() noexcept = nullptr;
    void (*end)() noexcept = nullptr;
  };

  // owner: the component; mode: reads its NotifyEvents; fire: the kind's fire step;
  // freeConnection: set for a disconnect kind; queueCopy: turns a record into the copy
  // that is queued for the main thread (for example a copy of the connection object, so
  // the producer may reuse its own at once); runSteps: bracket each dispatcher run.
  TqelEventKind(TqelComponent_Base& owner, ModeSource mode, FireStep fire, FreeStep freeConnection = {},
                CopyStep queueCopy = {}, RunSteps runSteps = {})
      : FOwner(owner),
        FMode(std::move(mode)),
        FFire(std::move(fire)),
        FFree(std::move(freeConnection)),
        FQueueCopy(std::move(queueCopy)),
        FRunSteps(runSteps) {}
  TqelEventKind(const TqelEventKind&) = delete;
  TqelEventKind& operator=(const TqelEventKind&) = delete;
  ~TqelEventKind() { Drop(); }

  // The notify step, on whatever thread the event arose.
  void Notify(Record record) {
    if (FOwner.IsDestroying() || !record.Connection) return;
    const auto mode = FMode();
    if (mode == neNoSync) return DeliverNow(record);  // no list: at once, on this thread
    auto state = Enqueue(std::move(record));
    if (!state) return;
    // One post per burst: the dispatcher takes all that is listed when it runs.
    RunInMode(mode, Dispatcher(state, mode == neSynchronous), &FOwner, FOwner.AliveFlag(),
              std::shared_ptr<std::atomic<bool>>(state, &state->postPending));
  }

  // Whether the notification list exists (it is made by the first queued notify).
  bool HasList() const {
    std::lock_guard lock(FStateMutex);
    return FState != nullptr;
  }
  // Records waiting for the dispatcher.
  std::size_t Pending() const {
    auto state = CurrentState();
    if (!state) return 0;
    TqelLock lock(state->lock);
    return state->records.size();
  }

  // Drops the list: a dispatcher running now stops after its current handler, none runs
  // later, and undelivered records go (a disconnect kind frees their connections). The
  // owner calls it while it is destroyed; the destructor does it too.
  void Drop() noexcept {
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(FStateMutex);
      state = std::move(FState);
    }
    if (!state) return;
    std::deque<Record> undelivered;
    {
      TqelLock lock(state->lock);
      state->dropped = true;
      undelivered.swap(state->records);
    }
    if (state->free) {
      for (auto& r : undelivered) {
        try {
          state->free(r);
        } catch (...) {
        }
      }
    }
  }

 private:
  struct State {
    TqelCriticalSection lock;
    std::deque<Record> records;
    bool guard = false;
    std::atomic<bool> dropped{false};
    std::atomic<bool> postPending{false};
    FireStep fire;
    FreeStep free;
    RunSteps run;
  };

  std::shared_ptr<State> CurrentState() const {
    std::lock_guard lock(FStateMutex);
    return FState;
  }

  std::shared_ptr<State> Enqueue(Record record) {
    if (FQueueCopy) FQueueCopy(record);
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(FStateMutex);
      if (FOwner.IsDestroying()) return nullptr;
      if (!FState) {
        FState = std::make_shared<State>();
        FState->fire = FFire;
        FState->free = FFree;
        FState->run = FRunSteps;
      }
      state = FState;
    }
    TqelLock lock(state->lock);
    if (state->dropped) return nullptr;
    state->records.push_back(std::move(record));
    return state;
  }

  void DeliverNow(Record& record) {
    if (!FFree) {
      FFire(record);
      return;
    }
    // The connection of a disconnect goes as soon as the handler returns, raised or not.
    try {
      FFire(record);
    } catch (...) {
      FreeQuietly(FFree, record);
      throw;
    }
    FreeQuietly(FFree, record);
  }

  static void FreeQuietly(const FreeStep& free, Record& record) noexcept {
    try {
      free(record);
    } catch (...) {
    }
  }

  std::function<void()> Dispatcher(const std::shared_ptr<State>& state, bool synchronous) {
    return [state, alive = FOwner.AliveFlag(), synchronous] { Dispatch(*state, *alive, synchronous); };
  }

  // Runs on the main thread. The state is kept alive by the posted call, so a handler that
  // destroys the component (and so drops the list) leaves nothing dangling here.
  static void Dispatch(State& st, const std::atomic<bool>& alive, bool synchronous) {
    if (!alive.load() || st.dropped) return;
    {
      TqelLock lock(st.lock);
      if (st.guard) return;  // entered again from a handler of this kind
      st.guard = true;
    }
    struct GuardReset {
      State& s;
      ~GuardReset() {
        TqelLock lock(s.lock);
        s.guard = false;
      }
    } reset{st};
    // Brackets one burst taken out of the list; ends before the guard is reset, so what
    // it does (send a batch, report a failed send) belongs to this run.
    struct RunScope {
      const RunSteps& steps;
      explicit RunScope(const RunSteps& s) : steps(s) {
        if (steps.begin) steps.begin();
      }
      ~RunScope() {
        if (steps.end) steps.end();
      }
      RunScope(const RunScope&) = delete;
      RunScope& operator=(const RunScope&) = delete;
    };
    std::exception_ptr first;
    std::deque<Record> batch;
    for (;;) {
      {
        TqelLock lock(st.lock);
        if (st.records.empty() || st.dropped || !alive.load()) break;
        if (st.free) {
          // A disconnect record stays in the list until its turn, so that a list dropped
          // meanwhile frees its connection.
          batch.push_back(std::move(st.records.front()));
          st.records.pop_front();
        } else {
          batch.swap(st.records);  // the whole burst, delivered without the lock
        }
      }
      const RunScope burst{st.run};
      while (!batch.empty()) {
        if (st.dropped || !alive.load()) return;  // the component went in a handler
        Record record = std::move(batch.front());
        batch.pop_front();
        std::exception_ptr error;
        try {
          st.fire(record);
        } catch (...) {
          error = std::current_exception();
        }
        if (st.free && alive.load()) FreeQuietly(st.free, record);
        if (!error) continue;
        if (synchronous) {
          if (!first) first = error;  // back to the waiting worker, after the run
        } else {
          app::ReportException(error);  // reported and dropped: the kind never goes deaf
        }
      }
    }
    if (first) std::rethrow_exception(first);
  }

  TqelComponent_Base& FOwner;
  ModeSource FMode;
  FireStep FFire;
  FreeStep FFree;
  CopyStep FQueueCopy;
  RunSteps FRunSteps;
  mutable std::mutex FStateMutex;
  std::shared_ptr<State> FState;
};

}  // namespace qel
