#include "core/pipe.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace core {

namespace {

// A parked Read or Write: its completion and the executor it resumes on.
struct Parked {
  Parked(asio::any_completion_handler<void()> h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(std::move(ex)) {}
  Parked(Parked&&) = default;
  // Moved only by construction: any_completion_handler's move assignment is broken in Boost 1.81.
  Parked& operator=(Parked&&) = delete;

  asio::any_completion_handler<void()> handler;
  asio::any_io_executor executor;
};
using Waiter = std::optional<Parked>;

// Moves the parked operation of slot (if any) into the empty out.
void take(Waiter& slot, Waiter& out) {
  if (slot) out.emplace(std::move(*slot));
  slot.reset();
}

// What both ends share; mu guards every member.
struct PipeState {
  explicit PipeState(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  std::mutex mu;
  std::vector<char> ring;
  std::size_t start = 0;  // first unread byte
  std::size_t size = 0;   // unread bytes
  bool ended = false;     // the writer closed; end is what the reader gets after the data
  Error end = ErrEOF;
  bool readerGone = false;
  Waiter reader;  // a Read waiting for data or the end
  Waiter writer;  // a Write waiting for room or the reader's going

  // Resumes a waiting operation on its own executor. Called without the lock held.
  static void wake(Waiter waiter) {
    if (waiter) asio::post(waiter->executor, std::move(waiter->handler));
  }

  // Completes at once when ready() holds, else parks the caller in `slot` until woken; ready() is
  // checked under the lock, so a wake between the caller's check and its parking is not lost.
  template <typename Ready>
  asio::awaitable<void> wait(Waiter PipeState::*slot, Ready ready) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, slot, ready, &executor](asio::any_completion_handler<void()> handler) {
          std::unique_lock lock(mu);
          if (ready()) {
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
          }
          (this->*slot).emplace(std::move(handler), executor);
        },
        asio::use_awaitable);
  }
};

class PipeReader final : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> state) : s_(std::move(state)) {}

  ~PipeReader() override {
    Waiter writer;
    {
      std::lock_guard lock(s_->mu);
      s_->readerGone = true;
      take(s_->writer, writer);
    }
    PipeState::wake(std::move(writer));
  }

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return std::size_t{0};
    for (;;) {
      Waiter writer;
      std::size_t n = 0;
      {
        std::lock_guard lock(s_->mu);
        if (s_->size == 0 && s_->ended) co_return std::unexpected(s_->end);
        if (s_->size > 0) {
          auto* out = static_cast<char*>(buffer.data());
          // The unread bytes may wrap around the ring's end: copy up to two spans.
          while (n < buffer.size() && s_->size > 0) {
            std::size_t span = std::min({buffer.size() - n, s_->size, s_->ring.size() - s_->start});
            std::memcpy(out + n, s_->ring.data() + s_->start, span);
            n += span;
            s_->start = (s_->start + span) % s_->ring.size();
            s_->size -= span;
          }
          take(s_->writer, writer);
        }
      }
      if (n > 0) {
        PipeState::wake(std::move(writer));
        co_return n;
      }
      co_await s_->wait(&PipeState::reader, [s = s_.get()] { return s->size > 0 || s->ended; });
    }
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class WriterEnd final : public PipeWriter {
 public:
  explicit WriterEnd(std::shared_ptr<PipeState> state) : s_(std::move(state)) {}
  ~WriterEnd() override { Close(ErrUnexpectedEOF); }

  asio::awaitable<Result<void>> Write(asio::const_buffer data) override {
    const auto* in = static_cast<const char*>(data.data());
    std::size_t done = 0;
    for (;;) {
      Waiter reader;
      {
        std::lock_guard lock(s_->mu);
        if (s_->readerGone || s_->ended) co_return std::unexpected(ErrClosed);
        std::size_t capacity = s_->ring.size();
        while (done < data.size() && s_->size < capacity) {
          std::size_t tail = (s_->start + s_->size) % capacity;
          std::size_t span = std::min({data.size() - done, capacity - s_->size, capacity - tail});
          std::memcpy(s_->ring.data() + tail, in + done, span);
          done += span;
          s_->size += span;
        }
        take(s_->reader, reader);
      }
      PipeState::wake(std::move(reader));
      if (done == data.size()) co_return Result<void>();
      co_await s_->wait(&PipeState::writer, [s = s_.get()] {
        return s->size < s->ring.size() || s->readerGone;
      });
    }
  }

  void Close(std::optional<Error> error) override {
    Waiter reader;
    {
      std::lock_guard lock(s_->mu);
      if (s_->ended) return;
      s_->ended = true;
      if (error) s_->end = std::move(*error);
      take(s_->reader, reader);
    }
    PipeState::wake(std::move(reader));
  }

 private:
  std::shared_ptr<PipeState> s_;
};

}  // namespace

Pipe NewPipe(std::size_t capacity) {
  auto state = std::make_shared<PipeState>(capacity);
  return Pipe{std::make_unique<WriterEnd>(state), std::make_unique<PipeReader>(state)};
}

}  // namespace core
