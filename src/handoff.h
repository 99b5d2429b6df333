// Where threads wait for what another thread changes: a moment awake, then asleep until woken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A thread waits by await(ready) until ready() holds; a thread that changed what ready() reads
// calls wake() after the change. The waiter spins a little first: about what a block of 256 KiB
// takes to read from the page cache, so that the waits of a pipeline of blocks are spent awake,
// and those for a slow partner are not. The change and the count of sleepers are both atomic
// and in one order for all: a waker that sees no sleeper changed what the sleeper then looks at.
class handoff {
public:
  template <class Ready>
  void await(Ready ready) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    for (unsigned i = 1; !ready(); i++) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (i % 64 == 0 && std::chrono::steady_clock::now() > until) {
        std::unique_lock<std::mutex> lock(m);
        sleepers++;
        cv.wait(lock, ready);
        sleepers--;
        return;
      }
    }
  }

  void wake() {
    if (sleepers.load() == 0) return;
    std::lock_guard<std::mutex> lock(m);
    cv.notify_all();
  }

private:
  std::atomic<int> sleepers{0}; // threads asleep in await, or about to be
  std::mutex m;
  std::condition_variable cv;
};
