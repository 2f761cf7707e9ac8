// The mark of a thread inside a HiGHS run, and work moved off such a thread.
#include "highs_thread.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "errors.hpp"

namespace vln {
namespace {

// A count, so that an inner mark ending leaves an outer one; constant-initialised, per thread.
thread_local int tl_highs_depth = 0;

}  // namespace

InsideHighsRun::InsideHighsRun() noexcept {
  ++tl_highs_depth;
}

InsideHighsRun::~InsideHighsRun() {
  --tl_highs_depth;
}

bool inside_highs_run() noexcept {
  return tl_highs_depth > 0;
}

void run_on_own_thread(const std::function<void()> &work) {
  std::exception_ptr failure;
  std::thread thread;
  try {
    thread = std::thread([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error &) {
    fail(VLN_ERROR_OUT_OF_MEMORY,
         "Unable to start a thread for solver work begun from inside a solve");
  }
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vln
