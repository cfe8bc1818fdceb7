/*
 * Serves reads and line reads from a buffer that is refilled from a source Reader, and collects a
 * whole Reader into a string. The unread bytes are those of buf_ from begin_ up to end_: Fill adds
 * at the end, and the reading methods consume by moving begin_ forward. ReadFull is built on Read,
 * while ReadLine works on the buffer directly, so the calls can be mixed without losing bytes.
 */
#include "core/reader.h"

#include <algorithm>
#include <cstring>

namespace core {

namespace {
char kBufferFullId;
}  // namespace

const Error ErrBufferFull = Error::Shared(ErrorKind::kInvalid, "buffer full", &kBufferFullId);

BufferedReader::BufferedReader(Reader& source, std::size_t size) : source_(source), buf_(size) {}

// source must not be null. owned_ is declared before source_ and so is initialised first, which
// lets source_ refer to the object owned_ now holds.
BufferedReader::BufferedReader(std::unique_ptr<Reader> source, std::size_t size)
    : owned_(std::move(source)), source_(*owned_), buf_(size) {}

std::size_t BufferedReader::Buffered() const { return end_ - begin_; }

std::string_view BufferedReader::Peek() const {
  return std::string_view(buf_.data() + begin_, end_ - begin_);
}

// Moves the unread bytes to the front, then reads once into the space behind them. With 8 bytes of
// buffer, begin_ 5 and end_ 8, three bytes move and five can be read. Callers make sure that there
// is room, and a view from an earlier Peek is no longer valid afterwards.
asio::awaitable<Result<void>> BufferedReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = co_await source_.Read(asio::buffer(buf_.data() + end_, buf_.size() - end_));
  if (!n) co_return std::unexpected(n.error());
  end_ += *n;
  co_return Result<void>();
}

asio::awaitable<Result<std::size_t>> BufferedReader::Read(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return 0;
  if (begin_ == end_) {
    // A read at least as large as the buffer gains nothing from copying through it.
    if (buffer.size() >= buf_.size()) co_return co_await source_.Read(buffer);
    begin_ = end_ = 0;
    if (auto r = co_await Fill(); !r) co_return std::unexpected(r.error());
  }
  // Hands out only what is buffered, even if more was asked for; ReadFull loops for the rest.
  std::size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), buf_.data() + begin_, n);
  begin_ += n;
  co_return n;
}

asio::awaitable<Result<void>> BufferedReader::ReadLine(std::string& line) {
  // Counts from the first unread byte, so it stays right when Fill moves the data, and bytes
  // already searched are not searched again.
  std::size_t scanned = 0;
  for (;;) {
    std::string_view data = Peek();
    if (auto pos = data.find('\n', scanned); pos != std::string_view::npos) {
      line.assign(data.data(), pos + 1);
      begin_ += pos + 1;
      co_return Result<void>();
    }
    scanned = data.size();
    // The unread bytes take up the whole buffer, so Fill would have no room. The newline search
    // comes first, so a line that fits exactly still succeeds.
    if (data.size() == buf_.size()) {
      line.assign(data);
      begin_ = end_;
      co_return std::unexpected(ErrBufferFull);
    }
    if (auto r = co_await Fill(); !r) {
      line.assign(Peek());
      begin_ = end_;
      co_return std::unexpected(r.error());
    }
  }
}

asio::awaitable<Result<void>> BufferedReader::ReadFull(asio::mutable_buffer buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await Read(buffer + done);
    if (!n) {
      // An end after some bytes means the data was cut short; an end before the first byte stays a
      // plain ErrEOF.
      if (n.error().Is(ErrEOF) && done > 0) co_return std::unexpected(ErrUnexpectedEOF);
      co_return std::unexpected(n.error());
    }
    done += *n;
  }
  co_return Result<void>();
}

asio::awaitable<Result<std::string>> ReadAll(Reader& reader, std::size_t limit) {
  std::string out;
  std::size_t chunk = 4096;
  for (;;) {
    if (out.size() > limit) co_return Fail(ErrorKind::kInvalid, "read limit exceeded");
    std::size_t old = out.size();
    // Never ask for more than one byte past the limit: enough to tell that it was exceeded.
    std::size_t room = limit - old;
    // With limit 10000, the first full read takes 4096 bytes, leaving room 5904; chunk is then
    // 8192, so 5905 are asked for. Adding one only when room is below chunk also keeps the sum
    // from overflowing for a huge limit.
    std::size_t want = room >= chunk ? chunk : room + 1;
    out.resize(old + want);
    auto n = co_await reader.Read(asio::buffer(out.data() + old, want));
    if (!n) {
      out.resize(old);
      if (n.error().Is(ErrEOF)) co_return out;
      co_return std::unexpected(n.error());
    }
    out.resize(old + *n);
    if (chunk < 64 * 1024) chunk *= 2;
  }
}

}  // namespace core
