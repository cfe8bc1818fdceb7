#include "nfs/record_reader.h"

#include <algorithm>
#include <cstring>

#include "nfs/log.h"
#include "nfs/rpc.h"
#include "nfs/xdr.h"

namespace nfs {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

core::Result<std::string> invalidInput() {
  return core::Fail(core::ErrorKind::kInvalid, "invalid input");
}

}  // namespace

RecordReader::RecordReader(core::Conn& conn, std::chrono::milliseconds readTimeout,
                           std::size_t maxSize)
    : conn_(conn), readTimeout_(readTimeout), maxSize_(maxSize), buf_(kBufferSize) {}

boost::asio::awaitable<core::Result<std::size_t>> RecordReader::readSome(char* data,
                                                                         std::size_t size,
                                                                         bool started) {
  conn_.SetReadDeadline(started ? core::Deadline(std::chrono::steady_clock::now() + readTimeout_)
                                : std::nullopt);
  auto n = co_await core::ReadSome(conn_, boost::asio::buffer(data, size));
  if (!n && started && n.error().Is(core::ErrEOF)) co_return std::unexpected(core::ErrUnexpectedEOF);
  co_return n;
}

boost::asio::awaitable<core::Result<void>> RecordReader::fill(bool started) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (begin_ > 0 && end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = co_await readSome(buf_.data() + end_, buf_.size() - end_, started || begin_ < end_);
  if (!n) co_return std::unexpected(n.error());
  end_ += *n;
  co_return core::Result<void>{};
}

boost::asio::awaitable<core::Result<std::string>> RecordReader::Next() {
  while (end_ - begin_ < 4) {
    if (auto r = co_await fill(false); !r) co_return std::unexpected(r.error());
  }
  std::uint32_t mark = xdr::GetU32(buf_.data() + begin_);
  begin_ += 4;
  if ((mark & 0x80000000u) == 0) {
    Log().Warn("Warning: haven't implemented fragment reconstruction.\n");
    co_return invalidInput();
  }
  std::size_t length = mark & 0x7fffffffu;
  if (length < kMinCallSize || length > maxSize_) co_return invalidInput();

  std::string record;
  std::size_t have = 0;
  record.resize(std::min(length, kBufferSize));
  // Storage grows with what has arrived, never ahead of it by more than its own size.
  auto grow = [&](std::size_t need) {
    if (need > record.size()) record.resize(std::min(length, std::max(need, have * 2)));
  };
  while (have < length) {
    std::size_t want = length - have;
    if (begin_ < end_) {
      std::size_t n = std::min(want, end_ - begin_);
      grow(have + n);
      std::memcpy(record.data() + have, buf_.data() + begin_, n);
      begin_ += n;
      have += n;
      continue;
    }
    if (want < kBufferSize) {
      if (auto r = co_await fill(true); !r) co_return std::unexpected(r.error());
      continue;
    }
    // Large records (WRITE data) are read straight into their storage.
    grow(have + kBufferSize);
    auto n = co_await readSome(record.data() + have, record.size() - have, true);
    if (!n) co_return std::unexpected(n.error());
    have += *n;
  }
  co_return record;
}

}  // namespace nfs
