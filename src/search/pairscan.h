// Two regular files read and compared block by block on several threads, handed over in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "handoff.h"

// Block k of both files, as the thread that read it found it: the thread that reads a block also
// finds where its two copies differ, while the bytes are in its own cache, so that the one who
// takes it over needs to touch only the bytes that differ and those around them.
struct scannedblock {
  const unsigned char *a = nullptr, *b = nullptr; // the bytes, until the block is given back
  int64_t na = 0, nb = 0;     // bytes read of each file; -1 where its read failed
  int erra = 0, errb = 0;     // the errno of a failed read
  std::vector<uint32_t> runs; // where they differ: pairs [start, end) among the first min(na, nb)
};

// Reads blocks of the given size of both files from offset 0 on, each on one of the threads; the
// second file's block is not read where the first file's read failed. Threads read at most a few
// blocks ahead of the block in use, and none past a block that ended either file or failed.
class pairscan {
public:
  pairscan(int fda, int fdb, size_t block, int threads);
  ~pairscan();
  pairscan(const pairscan &) = delete;
  pairscan &operator=(const pairscan &) = delete;

  // Whether any thread could be started: when none, nothing is read.
  bool running() const { return !pool.empty(); }
  // The next block, once read; valid until done().
  const scannedblock &next();
  void done();

private:
  struct slot {
    scannedblock b;
    unsigned char *room = nullptr;  // its two blocks
    std::atomic<uint64_t> ready{0}; // 1 + the block it holds, once read
  };

  void work();
  void scan(uint64_t k, slot &s);

  int fda, fdb;
  size_t block;
  size_t window; // slots: the blocks read ahead at most
  std::unique_ptr<slot[]> slots;
  struct freer {
    void operator()(unsigned char *p) const { free(p); }
  };
  std::unique_ptr<unsigned char, freer> room; // the slots' blocks
  uint64_t taken = 0;                         // blocks next gave
  std::atomic<uint64_t> claimed{0};           // blocks the threads took to read
  std::atomic<uint64_t> freed{0};             // blocks given back
  std::atomic<uint64_t> last{UINT64_MAX};     // the first block that ended a file or failed
  std::atomic<bool> stop{false};
  handoff turns; // where the threads and the caller wait for each other
  std::vector<std::thread> pool;
};
