// The HTTP/1.1 chunked transfer coding, decoded one Read at a time.
#include "proxy/chunked_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

namespace {

namespace asio = boost::asio;

// The count includes the line's own ending, so a size line of 4096 bytes or more is refused. A
// buffered source passed in by the caller may have another capacity, so beginChunk checks the
// length itself as well as handling ErrBufferFull.
constexpr std::size_t kLineLimit = 4096;
constexpr std::size_t kBufferSize = 4096;

core::Error invalid(const char* text) { return core::Error(core::ErrorKind::kInvalid, text); }

core::Result<std::uint64_t> parseHexUint(std::string_view v) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    std::uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::unexpected(invalid("invalid byte in chunk length"));
    }
    // Sixteen hex digits fill 64 bits, and a seventeenth would shift the top digit out. Leading
    // zeros count too: "000000000000000F" gives 15, while one more digit is an error.
    if (i == 16) return std::unexpected(invalid("http chunk length too large"));
    n = n << 4 | digit;
  }
  return n;
}

// Between steps the state is one of three: left_ above zero means chunk data is next, checkEnd_
// means its CR LF is next, and neither means a size line is next. Once err_ is set no more input
// is read.
class ChunkedReader : public core::Reader {
 public:
  ChunkedReader(core::BufferedReader& source, std::unique_ptr<core::Reader> owned)
      : owned_(std::move(owned)), r_(source) {}

  // Gathers data from as many chunks as fit, but waits for the source only while it has nothing to
  // return. An error met after some data stays in err_ for the next call.
  asio::awaitable<core::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    char* out = static_cast<char*>(buffer.data());
    std::size_t room = buffer.size();
    std::size_t n = 0;
    while (!err_) {
      if (checkEnd_) {
        // Return the data gathered rather than wait for the CR LF that closes its chunk.
        if (n > 0 && r_.Buffered() < 2) break;
        if (auto r = co_await r_.ReadFull(asio::buffer(crlf_)); !r) {
          err_ = r.error().Is(core::ErrEOF) ? core::ErrUnexpectedEOF : r.error();
          break;
        }
        if (crlf_[0] != '\r' || crlf_[1] != '\n') {
          err_ = invalid("malformed chunked encoding");
          break;
        }
        checkEnd_ = false;
      }
      if (left_ > 0) {
        // Tested only when data is due, so a full buffer still lets a buffered CR LF and size line
        // be consumed. A final zero chunk can thus be noticed early.
        if (n == room) break;
        // The minimum is taken in 64 bits before narrowing, as a chunk may be longer than size_t
        // can hold on a 32-bit platform.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, room - n));
        auto got = co_await r_.Read(asio::buffer(out + n, want));
        if (!got) {
          err_ = got.error().Is(core::ErrEOF) ? core::ErrUnexpectedEOF : got.error();
          break;
        }
        n += *got;
        left_ -= *got;
        if (left_ == 0) checkEnd_ = true;
        // A short read suggests the source has no more at hand, so return what there is.
        if (*got < want) break;
      } else {
        // Do not wait for the next chunk's size line once there is data to return.
        if (n > 0 && r_.Peek().find('\n') == std::string_view::npos) break;
        co_await beginChunk();
      }
    }
    // For "5\r\nhel" the first call returns 3 and the next one returns ErrUnexpectedEOF.
    if (n > 0 || !err_) co_return n;
    co_return std::unexpected(*err_);
  }

 private:
  asio::awaitable<void> beginChunk() {
    std::string line;
    if (auto r = co_await r_.ReadLine(line); !r) {
      if (r.error().Is(core::ErrEOF)) {
        err_ = core::ErrUnexpectedEOF;
      } else if (r.error().Is(core::ErrBufferFull)) {
        err_ = invalid("header line too long");
      } else {
        err_ = r.error();
      }
      co_return;
    }
    if (line.size() >= kLineLimit) {
      err_ = invalid("header line too long");
      co_return;
    }
    std::string_view size = line;
    // Without a semicolon find gives npos and the whole line is kept. "1 ; x\r\n" becomes "1 ",
    // then "1" after trimming.
    size = size.substr(0, size.find(';'));  // a chunk extension is ignored
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t' || size.back() == '\r' ||
                             size.back() == '\n')) {
      size.remove_suffix(1);
    }
    auto parsed = parseHexUint(size);
    if (!parsed) {
      err_ = parsed.error();
      co_return;
    }
    left_ = *parsed;
    // Ends the loop in Read. The CR LF that closes the body is left in the source.
    if (left_ == 0) err_ = core::ErrEOF;
  }

  std::unique_ptr<core::Reader> owned_;
  core::BufferedReader& r_;
  std::uint64_t left_ = 0;  // data bytes left in the current chunk
  std::optional<core::Error> err_;
  char crlf_[2];
  bool checkEnd_ = false;  // the CR LF after a chunk's data is still to be read
};

}  // namespace

std::unique_ptr<core::Reader> NewChunkedReader(core::Reader& source) {
  if (auto* buffered = dynamic_cast<core::BufferedReader*>(&source)) {
    return std::make_unique<ChunkedReader>(*buffered, nullptr);
  }
  // This buffer may read past the body, and those bytes are lost to the caller when the reader is
  // destroyed.
  auto owned = std::make_unique<core::BufferedReader>(source, kBufferSize);
  auto& ref = *owned;
  return std::make_unique<ChunkedReader>(ref, std::move(owned));
}

std::unique_ptr<core::Reader> NewChunkedReader(std::unique_ptr<core::Reader> source) {
  if (auto* buffered = dynamic_cast<core::BufferedReader*>(source.get())) {
    return std::make_unique<ChunkedReader>(*buffered, std::move(source));
  }
  auto owned = std::make_unique<core::BufferedReader>(std::move(source), kBufferSize);
  // Moving the unique_ptr leaves the buffered reader at the same address, so the reference stays
  // valid.
  auto& ref = *owned;
  return std::make_unique<ChunkedReader>(ref, std::move(owned));
}

}  // namespace proxy
