// The chunked body decoder on arbitrary bytes. The first two input bytes choose how the source
// hands out its bytes and how large the caller's reads are; the rest is the encoded body.
//
// Invariants:
//   - every Read returns at least one byte (no more than asked) or an error;
//   - the decoder never returns more bytes than it was given, and what it returns is taken from
//     the input in order (a subsequence of it);
//   - the decoded bytes and the error that ends them do not depend on how the source splits its
//     bytes or on the size of the caller's reads;
//   - errors are sticky: a Read after the ending error fails again with the same error;
//   - an input that the decoder takes whole (clean end) decodes the same once re-encoded as a
//     single chunk.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/reader.h"
#include "fuzz_check.h"
#include "proxy/chunked_reader.h"

namespace {

namespace asio = boost::asio;

// Hands out the input in pieces of a fixed size (capped by the caller's buffer), then ErrEOF.
class PieceReader : public core::Reader {
 public:
  PieceReader(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

  asio::awaitable<core::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return std::size_t{0};
    if (pos_ == data_.size()) co_return std::unexpected(core::ErrEOF);
    std::size_t n = std::min({buffer.size(), piece_, data_.size() - pos_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

struct Decoded {
  std::string body;
  std::string error;  // the text of the ending error
  bool cleanEnd = false;  // ended with ErrEOF after the last chunk
};

Decoded decode(std::string_view input, std::size_t piece, std::size_t readSize) {
  return fuzz::Run([&]() -> asio::awaitable<Decoded> {
    Decoded out;
    auto reader = proxy::NewChunkedReader(std::make_unique<PieceReader>(input, piece));
    std::string buf(readSize, '\0');
    for (;;) {
      auto n = co_await reader->Read(asio::buffer(buf));
      if (!n) {
        out.error = n.error().text();
        out.cleanEnd = n.error().Is(core::ErrEOF);
        break;
      }
      FUZZ_CHECK(*n > 0 && *n <= buf.size(), "read returned " + std::to_string(*n) +
                                                 " for a buffer of " + std::to_string(buf.size()));
      out.body.append(buf, 0, *n);
      FUZZ_CHECK(out.body.size() <= input.size(),
                 "decoded " + std::to_string(out.body.size()) + " bytes from " +
                     std::to_string(input.size()) + ": " + fuzz::Printable(input));
    }
    auto again = co_await reader->Read(asio::buffer(buf));
    FUZZ_CHECK(!again && again.error().text() == out.error,
               "error not sticky: first \"" + out.error + "\", then " +
                   (again ? std::to_string(*again) + " bytes" : "\"" + again.error().text() + "\""));
    co_return out;
  });
}

bool isSubsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

std::string hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kHex[n & 15]);
    n >>= 4;
  } while (n != 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::size_t piece = 1 + data[0] % 32;
  std::size_t readSize = 1 + data[1] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  Decoded small = decode(input, piece, readSize);
  FUZZ_CHECK(isSubsequence(small.body, input),
             "decoded bytes not taken from the input: " + fuzz::Printable(input));

  Decoded whole = decode(input, input.size() + 1, 1 << 16);
  FUZZ_CHECK(small.body == whole.body && small.error == whole.error,
             "pieces of " + std::to_string(piece) + ", reads of " + std::to_string(readSize) +
                 " gave \"" + fuzz::Printable(small.body) + "\" / " + small.error +
                 "; whole gave \"" + fuzz::Printable(whole.body) + "\" / " + whole.error +
                 "; input: " + fuzz::Printable(input));

  if (whole.cleanEnd && !whole.body.empty()) {
    std::string encoded = hex(whole.body.size()) + "\r\n" + whole.body + "\r\n0\r\n\r\n";
    Decoded round = decode(encoded, piece, readSize);
    FUZZ_CHECK(round.cleanEnd && round.body == whole.body,
               "re-encoded body decodes to \"" + fuzz::Printable(round.body) + "\" / " +
                   round.error);
  }
  return 0;
}
