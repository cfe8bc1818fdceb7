#include "nfs/record_reader.h"

#include <algorithm>
#include <cstring>

#include "nfs/log.h"
#include "nfs/rpc.h"
#include "nfs/xdr.h"

namespace nfs {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

core::Result<void> invalidInput() {
  return core::Fail(core::ErrorKind::kInvalid, "invalid input");
}

// Records the pool keeps: enough for a few requests in flight; storage up to 2 MiB covers the
// 1 MiB WRITEs clients send with room for their headers.
constexpr std::size_t kSpareRecords = 4;
constexpr std::size_t kMaxKeptCapacity = 2 * 1024 * 1024;

}  // namespace

void Record::reserve(std::size_t n) {
  if (n <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<char[]>(n);
  // A record without storage has a null data_, which memcpy must not get even for zero bytes.
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = n;
}

Record RecordPool::Take() {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return {};
  Record r = std::move(spare_.back());
  spare_.pop_back();
  return r;
}

void RecordPool::Give(Record record) {
  // Four kept records of at most 2 MiB bound the idle storage at 8 MiB. A refused record is freed
  // on return.
  if (record.capacity() == 0 || record.capacity() > kMaxKeptCapacity) return;
  std::lock_guard lock(mu_);
  if (spare_.size() < kSpareRecords) spare_.push_back(std::move(record));
}

RecordReader::RecordReader(core::Conn& conn, std::chrono::milliseconds idleTimeout,
                           std::chrono::milliseconds recordTimeout, std::size_t maxSize)
    : conn_(conn),
      idleTimeout_(idleTimeout),
      recordTimeout_(recordTimeout),
      maxSize_(maxSize),
      buf_(kBufferSize) {}

boost::asio::awaitable<core::Result<std::size_t>> RecordReader::readSome(char* data,
                                                                         std::size_t size,
                                                                         bool started) {
  auto n = co_await core::ReadSome(conn_, boost::asio::buffer(data, size));
  if (!n && started && n.error().Is(core::ErrEOF)) co_return std::unexpected(core::ErrUnexpectedEOF);
  co_return n;
}

boost::asio::awaitable<core::Result<void>> RecordReader::fill(bool started) {
  if (begin_ == end_) begin_ = end_ = 0;
  // Unread bytes at the very end leave no room to read into, so they slide to the front: 65534 to
  // 65536 becomes 0 to 2. Callers need fewer than four unread bytes here, or the buffer could be
  // full.
  if (begin_ > 0 && end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Part of a mark counts as inside a record, so a stream ending there is ErrUnexpectedEOF.
  auto n = co_await readSome(buf_.data() + end_, buf_.size() - end_, started || begin_ < end_);
  if (!n) co_return std::unexpected(n.error());
  end_ += *n;
  co_return core::Result<void>{};
}

boost::asio::awaitable<core::Result<void>> RecordReader::Next(Record& record) {
  record.size_ = 0;
  // Between records the connection may idle that long; from the record's first byte on, one
  // deadline covers the whole record, so a client feeding it a byte at a time is cut all the same.
  if (begin_ == end_) {
    conn_.SetReadDeadline(std::chrono::steady_clock::now() + idleTimeout_);
    if (auto r = co_await fill(false); !r) co_return std::unexpected(r.error());
  }
  conn_.SetReadDeadline(std::chrono::steady_clock::now() + recordTimeout_);
  while (end_ - begin_ < 4) {
    if (auto r = co_await fill(true); !r) co_return std::unexpected(r.error());
  }
  std::uint32_t mark = xdr::GetU32(buf_.data() + begin_);
  begin_ += 4;
  if ((mark & 0x80000000u) == 0) {
    Log().Warn("Warning: haven't implemented fragment reconstruction.\n");
    co_return invalidInput();
  }
  std::size_t length = mark & 0x7fffffffu;
  if (length < kMinCallSize || length > maxSize_) co_return invalidInput();

  // Storage grows with what has arrived, at most doubling, never past the record's length.
  auto grow = [&](std::size_t need) {
    if (need <= record.capacity_) return;
    record.reserve(std::min(length, std::max(need, 2 * record.capacity_)));
  };
  while (record.size_ < length) {
    std::size_t want = length - record.size_;
    if (begin_ < end_) {
      std::size_t n = std::min(want, end_ - begin_);
      grow(record.size_ + n);
      std::memcpy(record.data_.get() + record.size_, buf_.data() + begin_, n);
      begin_ += n;
      record.size_ += n;
      continue;
    }
    if (want < kBufferSize) {
      if (auto r = co_await fill(true); !r) co_return std::unexpected(r.error());
      continue;
    }
    // Large records (WRITE data) are read straight into their storage.
    grow(record.size_ + kBufferSize);
    auto n = co_await readSome(record.data_.get() + record.size_,
                               std::min(want, record.capacity_ - record.size_), true);
    if (!n) co_return std::unexpected(n.error());
    record.size_ += *n;
  }
  co_return core::Result<void>{};
}

}  // namespace nfs
