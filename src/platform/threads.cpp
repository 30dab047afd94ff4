/*
 * Supplies the tile code with a table holding a thread count and two functions, one starting a
 * thread and one joining it. The thread travels between them as an opaque pointer, which the
 * system-specific half of the file creates and releases. A null from the start function means that
 * nothing runs, and each started thread must be joined exactly once.
 */
#include "platform/threads.h"

#include <cstdlib>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <new>
#include <thread>
#endif

namespace {

constexpr int kThreadsMax = 8;

struct Job {
  void (*run)(void*);
  void* arg;
};

#if defined(_WIN32)

DWORD WINAPI trampoline(LPVOID p) {
  // Copied and freed before the work runs; the starter frees the job only when no thread was
  // created.
  Job job = *static_cast<Job*>(p);
  std::free(p);
  job.run(job.arg);
  return 0;
}

void* startThread(void (*run)(void*), void* arg) {
  auto* job = static_cast<Job*>(std::malloc(sizeof(Job)));
  if (!job) return nullptr;
  *job = Job{run, arg};
  HANDLE h = CreateThread(nullptr, 0, trampoline, job, 0, nullptr);
  if (!h) std::free(job);
  return h;
}

void joinThread(void* thread) {
  WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
  CloseHandle(static_cast<HANDLE>(thread));
}

int cores() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return int(info.dwNumberOfProcessors);
}

#else

void* startThread(void (*run)(void*), void* arg) {
  try {
    return new std::thread(run, arg);
  } catch (...) {
    return nullptr;  // no thread: the caller does the work itself
  }
}

void joinThread(void* thread) {
  auto* t = static_cast<std::thread*>(thread);
  t->join();
  delete t;
}

int cores() { return int(std::thread::hardware_concurrency()); }

#endif

int threadCount() {
  // A request of 100 gives 64; 0 or plain text falls through to the core count.
  if (const char* asked = std::getenv("STARVANE_THREADS")) {
    const long n = std::strtol(asked, nullptr, 10);
    if (n >= 1) return int(n < 64 ? n : 64);
  }
  const int n = cores();
  // An unknown core count can arrive as 0 and becomes 1.
  return n < 1 ? 1 : n > kThreadsMax ? kThreadsMax : n;
}

}  // namespace

const TileThreads* platformTileThreads() {
  // The count is fixed at the first call.
  static const TileThreads threads = {threadCount(), startThread, joinThread};
  return &threads;
}
