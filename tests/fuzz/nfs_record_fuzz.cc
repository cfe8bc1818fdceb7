// The RPC record reader on arbitrary peer bytes, handed over in pieces.
//
// The first input byte sets the size of the pieces a read returns (1 to 256); the rest is what
// the peer sends, followed by the end of the stream.
//
// Invariants:
//   - every record returned is at least a call header long and at most the size limit, and the
//     records with their marks are exactly the bytes sent, from the start, in order;
//   - reading ends with the end of the stream between records (ErrEOF), inside one
//     (ErrUnexpectedEOF), or "invalid input".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/conn.h"
#include "fuzz_check.h"
#include "nfs/record_reader.h"
#include "nfs/xdr.h"

namespace {

namespace asio = boost::asio;

// A connection that reads the given bytes in pieces of a fixed size; writes are discarded.
class BytesConn : public core::Conn {
 public:
  BytesConn(asio::any_io_executor executor, std::string_view bytes, std::size_t piece)
      : executor_(std::move(executor)), bytes_(bytes), piece_(piece) {}

  asio::any_io_executor get_executor() override { return executor_; }
  void AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) override {
    std::size_t n = std::min({buffer.size(), piece_, bytes_.size()});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    boost::system::error_code ec = n == 0 && buffer.size() > 0 ? asio::error::eof : boost::system::error_code();
    asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }
  void AsyncWriteSome(asio::const_buffer buffer, core::IoHandler handler) override {
    asio::post(executor_, [handler = std::move(handler), n = buffer.size()]() mutable {
      std::move(handler)(boost::system::error_code(), n);
    });
  }
  void Close() override {}
  void SetReadDeadline(core::Deadline) override {}
  void SetWriteDeadline(core::Deadline) override {}
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }

 private:
  asio::any_io_executor executor_;
  std::string_view bytes_;
  std::size_t piece_;
};

constexpr std::size_t kMaxRecord = 2048;

// Reads records until the reader fails, checking each against what was sent.
asio::awaitable<void> readAll(std::string_view sent, std::size_t piece) {
  BytesConn conn(co_await asio::this_coro::executor, sent, piece);
  nfs::RecordReader reader(conn, std::chrono::seconds(5), std::chrono::seconds(5), kMaxRecord);
  std::size_t at = 0;  // how much of sent the records so far account for
  nfs::Record record;    // read into again and again, as the server reuses its records
  for (;;) {
    auto r = co_await reader.Next(record);
    if (!r) {
      const core::Error& e = r.error();
      FUZZ_CHECK(e.Is(core::ErrEOF) || e.Is(core::ErrUnexpectedEOF) || e.text() == "invalid input",
                 "unexpected error " + e.text() + " after " + std::to_string(at) + " bytes");
      if (e.Is(core::ErrEOF)) FUZZ_CHECK(at == sent.size(), "a clean end inside a record");
      if (e.Is(core::ErrUnexpectedEOF)) FUZZ_CHECK(at < sent.size(), "a cut record where none began");
      co_return;
    }
    std::string_view got = record.bytes();
    FUZZ_CHECK(got.size() >= 40 && got.size() <= kMaxRecord,
               "record of " + std::to_string(got.size()) + " bytes");
    FUZZ_CHECK(at + 4 + got.size() <= sent.size(), "a record longer than what was sent");
    FUZZ_CHECK(nfs::xdr::GetU32(sent.data() + at) == (0x80000000u | got.size()), "the mark");
    FUZZ_CHECK(sent.substr(at + 4, got.size()) == got, "the record's bytes");
    at += 4 + got.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::Run([sent, piece] { return readAll(sent, piece); });
  return 0;
}
