#include "server/background_derivation.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/tasks.h"

namespace server {

namespace {

// The lowest CPU priority of the normal scheduler, for this thread alone
// (Linux keeps a nice value per thread). SCHED_IDLE is not used: a task
// waiting on a busy machine could then starve for as long as the machine
// stays busy, and the stop waits for the step in progress.
constexpr int kBackgroundNice = 19;

double ThreadCpuSeconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

common::Result<std::unique_ptr<BackgroundDerivation>> BackgroundDerivation::Start(
    std::vector<int> indices, Step step, std::function<void(bool)> done) {
  std::unique_ptr<BackgroundDerivation> bd(
      new BackgroundDerivation(std::move(indices), std::move(step), std::move(done)));
  auto thread = common::StartThread("background derivation",
                                    [raw = bd.get()](std::stop_token st) { raw->Run(st); });
  if (!thread) return common::Fail(thread.error());
  bd->thread_ = std::move(*thread);
  return bd;
}

BackgroundDerivation::~BackgroundDerivation() { Stop(); }

void BackgroundDerivation::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void BackgroundDerivation::Run(std::stop_token stop) {
  // Failure leaves the normal priority: the work is the same either way.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = ThreadCpuSeconds();
  common::Logf(
      "🔑 Deriving the knock words and session keys of %zu allowed user indices in the "
      "background (lowest priority; knocks and logins go first)",
      indices_.size());
  size_t prepared = 0;
  for (int index : indices_) {
    if (stop.stop_requested()) break;
    if (auto st = step_(index, stop); !st) {
      if (stop.stop_requested()) break;
      common::Logf(
          "⚠️  Background derivation stopped at user index %d: %s (indices not reached are "
          "derived at their first knock)",
          index, st.error().Text().c_str());
      break;
    }
    ++prepared;
  }
  if (prepared == indices_.size()) {
    finished_.store(true);
    const auto elapsed =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    common::Logf(
        "✅ Background derivation done: knock words and session keys of %zu user indices kept "
        "in %s (%.1f s of CPU); every knock is now a lookup",
        prepared, common::FormatDuration(elapsed).c_str(), ThreadCpuSeconds() - cpu_start);
  }
  if (done_) done_(finished_.load());
}

}  // namespace server
