#include "core/native/flush_while_writing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/threads.hpp"

namespace tarvix::core {
namespace {

// How much the file grows between two flushes, and how often the thread looks.
constexpr std::int64_t kFlushStride = std::int64_t{8} << 20;
constexpr std::chrono::milliseconds kLookInterval{2};

}  // namespace

class FlushWhileWriting::Watcher {
 public:
  explicit Watcher(int descriptor) : descriptor_(descriptor) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    stop();
    ::close(descriptor_);
  }

  void start() {
    thread_ = platform::start_thread_without_signals([this] { watch(); });
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() {
    std::int64_t flushed = 0;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kLookInterval, [&] { return stopping_; })) {
      struct stat status {};
      if (::fstat(descriptor_, &status) != 0 || status.st_size - flushed < kFlushStride) continue;
      lock.unlock();
      // A failure is left to the writer's own flush, which is told of it too.
      while (::fdatasync(descriptor_) != 0 && errno == EINTR) {
      }
      flushed = status.st_size;
      lock.lock();
    }
  }

  int descriptor_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

FlushWhileWriting::FlushWhileWriting(const platform::AtomicFile& file) {
  const auto opened = file.open_for_reading();
  if (!opened) return;
  const int descriptor = *opened;
  std::unique_ptr<Watcher> watcher;
  try {
    watcher = std::make_unique<Watcher>(descriptor);
  } catch (const std::bad_alloc&) {
    ::close(descriptor);
    return;
  }
  // From here on the watcher owns the descriptor; one that cannot start closes it when dropped.
  try {
    watcher->start();
  } catch (const std::system_error&) {
    return;
  } catch (const std::bad_alloc&) {
    return;
  }
  watcher_ = std::move(watcher);
}

FlushWhileWriting::~FlushWhileWriting() { stop(); }

void FlushWhileWriting::stop() { watcher_.reset(); }

}  // namespace tarvix::core
