// The metrics file: atomic writes, the restart window and the schedule.
#include "metrics/publisher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/fd.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace corvane::metrics {

std::string TempPathFor(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".tmp";
}

base::Error WriteFileAtomically(const std::string& path, std::string_view content) {
  const std::string tmp = TempPathFor(path);
  int raw;
  do {
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Error::FromErrno("open", tmp, errno);
  base::Fd fd(raw);
  auto fail = [&](std::string_view step, int errnum) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return base::Error::FromErrno(step, tmp, errnum);
  };
  // A collector runs as another user: the mode must not depend on the umask
  // (a left-over temporary file keeps its old mode too).
  if (::fchmod(fd.get(), 0644) < 0) return fail("chmod", errno);
  if (const int err = base::WriteAll(fd.get(), content); err != 0) return fail("write", err);
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Error("rename " + tmp + " to " + path + ": " + base::ErrnoText(err));
  }
  return {};
}

RestartWindow::RestartWindow(Clock::duration window, Clock::time_point start) : window_(window) {
  samples_.emplace_back(start, 0);
}

std::int64_t RestartWindow::Sample(Clock::time_point now, std::int64_t total) {
  // Keep the latest sample that is at least a window old, and all newer.
  while (samples_.size() >= 2 && samples_[1].first + window_ <= now) samples_.pop_front();
  const std::int64_t base = samples_.front().second;
  samples_.emplace_back(now, total);
  return total - base;
}

Publisher::Publisher(std::string path, base::Duration period, std::string version,
                     Clock::time_point now)
    : path_(std::move(path)),
      period_(std::max(period, base::Duration(std::chrono::seconds(1)))),
      version_(std::move(version)),
      due_(now),
      window_(kRestartWindow, now) {}

int Publisher::PollTimeout(Clock::time_point now) const {
  if (now >= due_) return 0;
  // Rounded up, so that the loop does not wake just before the due time.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due_ - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

void Publisher::PublishIfDue(Clock::time_point now) {
  if (now < due_) return;
  (void)Publish(now);  // logged inside
  due_ += period_;
  if (due_ <= now) due_ = now + period_;
}

base::Error Publisher::Publish(Clock::time_point now) {
  Snapshot s = Collect(now);
  s.version = version_;
  s.recent_restarts = window_.Sample(now, s.restarts());
  base::Error err = WriteFileAtomically(path_, Render(s));
  if (!err.ok()) {
    if (failures_++ == 0)
      log::Warn("Failed to write metrics file", {{"path", path_}, {"error", err}});
  } else if (failures_ != 0) {
    log::Info("Metrics file written again", {{"path", path_}, {"failed_writes", failures_}});
    failures_ = 0;
  }
  return err;
}

}  // namespace corvane::metrics
