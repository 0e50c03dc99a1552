#include "Common/Timer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Nerith::Common {
namespace {

namespace asio = boost::asio;

// The process's timer thread and its I/O context. The context is shared with
// every timer state, so a timer that outlives this object (a static handle
// released late at exit) still destroys its steady timer on a live context.
struct TimerContext {
  TimerContext()
      : context(std::make_shared<asio::io_context>()), work(asio::make_work_guard(*context)) {
    // Throws std::system_error when the thread cannot be started; the static
    // then stays unbuilt and the next timer tries again.
    thread = std::thread([ctx = context] { ctx->run(); });
  }
  ~TimerContext() {
    // Waits still pending are discarded; their callbacks never run.
    work.reset();
    context->stop();
    if (thread.joinable()) thread.join();
  }

  std::shared_ptr<asio::io_context> context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

TimerContext& timerContext() {
  static TimerContext ctx;
  return ctx;
}

// State shared by the handles (through Implementation) and, for the length
// of one completion, by the handler, which otherwise holds it weakly.
class TimerState : public std::enable_shared_from_this<TimerState> {
 public:
  TimerState(TimerContext& ctx, uint64_t interval, bool repeat, const std::function<void()>& fn)
      : m_context(ctx.context), m_timerThread(ctx.thread.get_id()), m_timer(*ctx.context),
        m_interval(interval), m_repeat(repeat), m_callback(fn) {}

  void start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    scheduleLocked();
  }

  // Ends the timer: no callback starts after this, and (off the timer thread)
  // a callback that is running has returned when this returns.
  void stop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopped = true;
    if (m_pending) {
      m_timer.cancel();
      m_pending = false;
    }
    if (std::this_thread::get_id() != m_timerThread) {
      m_idle.wait(lock, [this] { return !m_running; });
    }
  }

 private:
  void scheduleLocked() {
    using Clock = asio::steady_timer::clock_type;
    const Clock::time_point now = Clock::now();
    const uint64_t maxMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count());
    const Clock::time_point expiry =
        m_interval >= maxMs ? Clock::time_point::max()
                            : now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(m_interval));
    m_timer.expires_at(expiry);
    m_pending = true;
    std::weak_ptr<TimerState> weak = shared_from_this();
    m_timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (std::shared_ptr<TimerState> self = weak.lock()) self->fire();
    });
  }

  void fire() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pending = false;
      if (m_stopped) return;
      m_running = true;
    }
    if (m_callback) m_callback();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_idle.notify_all();
    // The next expiry counts from the end of the callback.
    if (m_repeat && !m_stopped) scheduleLocked();
  }

  std::shared_ptr<asio::io_context> m_context;
  const std::thread::id m_timerThread;
  std::mutex m_mutex;
  std::condition_variable m_idle;
  asio::steady_timer m_timer;
  const uint64_t m_interval;
  const bool m_repeat;
  const std::function<void()> m_callback;
  bool m_pending = false;
  bool m_running = false;
  bool m_stopped = false;
};

}  // namespace

// What the handles share; the last handle's release stops the timer.
class Timer::Implementation {
 public:
  Implementation(uint64_t ms, const std::function<void()>& fn, bool repeat)
      : m_state(std::make_shared<TimerState>(timerContext(), ms, repeat, fn)) {
    m_state->start();
  }
  ~Implementation() { m_state->stop(); }
  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;

  void cancel() { m_state->stop(); }

 private:
  std::shared_ptr<TimerState> m_state;
};

Timer::Timer() = default;
Timer::Timer(const Timer& other) = default;
Timer& Timer::operator=(const Timer& other) = default;
Timer::~Timer() = default;

Timer::Timer(uint64_t ms, const std::function<void()>& fn, bool repeat)
    : m_impl(std::make_shared<Implementation>(ms, fn, repeat)) {}

Timer Timer::delay(uint64_t ms, const std::function<void()>& fn) { return Timer(ms, fn, false); }

Timer Timer::repeat(uint64_t ms, const std::function<void()>& fn) { return Timer(ms, fn, true); }

void Timer::Cancel() const {
  if (m_impl) m_impl->cancel();
}

bool Timer::IsValid() const { return m_impl != nullptr; }

}  // namespace Nerith::Common
