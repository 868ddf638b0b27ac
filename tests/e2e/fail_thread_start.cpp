// An LD_PRELOAD shim for the end-to-end tests: makes pthread_create fail
// with EAGAIN, as it does when the tasks limit is reached.
//   FAIL_THREAD_START_NTH=N   the N-th call of the process fails (1 = first)
//   FAIL_THREAD_START_FROM=N  every call from the N-th on fails
//   FAIL_THREAD_START_FILE=P  the first call after P appears fails, and
//                             removes P (so one call per appearance)
// Every other call goes to the C library's pthread_create.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> g_calls{0};

bool ShouldFail() {
  const long call = g_calls.fetch_add(1) + 1;
  if (const char* nth = std::getenv("FAIL_THREAD_START_NTH"); nth && std::atol(nth) == call) return true;
  if (const char* from = std::getenv("FAIL_THREAD_START_FROM"); from && call >= std::atol(from)) return true;
  if (const char* file = std::getenv("FAIL_THREAD_START_FILE"); file && ::unlink(file) == 0) return true;
  return false;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  static const auto real = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (ShouldFail()) return EAGAIN;
  return real(thread, attr, start, arg);
}
