#include "http_utils/serve_content.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/reader.h"
#include "http_utils/content_type.h"
#include "http_utils/hex.h"
#include "http_utils/http_date.h"
#include "http_utils/preconditions.h"
#include "http_utils/range.h"
#include "http_utils/reply.h"

namespace http_utils {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kSeekError = "seeker can't seek";

// Reads up to buffer.size() bytes of the file, at most remaining of them; a file that ends early
// is ErrUnexpectedEOF.
core::Result<std::size_t> readBounded(File& file, asio::mutable_buffer buffer, std::int64_t& remaining) {
  if (remaining == 0) return std::unexpected(core::ErrEOF);
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, buffer.size()));
  auto n = file.Read({static_cast<char*>(buffer.data()), want});
  if (!n) {
    if (n.error().Is(core::ErrEOF)) return std::unexpected(core::ErrUnexpectedEOF);
    return n;
  }
  remaining -= static_cast<std::int64_t>(*n);
  return n;
}

// Exactly length bytes of the file from its current offset; the file is closed with the reader.
class FileRangeReader : public core::Reader {
 public:
  FileRangeReader(std::unique_ptr<File> file, std::int64_t length)
      : file_(std::move(file)), remaining_(length) {}

  asio::awaitable<core::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    co_return readBounded(*file_, buffer, remaining_);
  }

 private:
  std::unique_ptr<File> file_;
  std::int64_t remaining_;
};

// The framing of a multipart/byteranges body: what goes before each part and after the last.
class MultipartFrame {
 public:
  MultipartFrame(std::string boundary, std::string contentType, std::int64_t size)
      : boundary_(std::move(boundary)), contentType_(std::move(contentType)), size_(size) {}

  std::string PartHead(std::size_t index, const httpRange& r) const {
    std::string head = index == 0 ? "--" : "\r\n--";
    head += boundary_;
    head += "\r\nContent-Range: ";
    head += r.contentRange(size_);
    head += "\r\nContent-Type: ";
    head += contentType_;
    head += "\r\n\r\n";
    return head;
  }
  std::string Closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

  // The whole body's length.
  std::int64_t Length(const std::vector<httpRange>& ranges) const {
    std::int64_t total = static_cast<std::int64_t>(Closing().size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      total += static_cast<std::int64_t>(PartHead(i, ranges[i]).size()) + ranges[i].length;
    }
    return total;
  }

 private:
  std::string boundary_, contentType_;
  std::int64_t size_;
};

// Produces the multipart/byteranges body part by part as it is read: each part's head, then its
// range read from the file, then the closing boundary. Holds one part head at a time.
class MultipartReader : public core::Reader {
 public:
  MultipartReader(std::unique_ptr<File> file, std::vector<httpRange> ranges, MultipartFrame frame)
      : file_(std::move(file)), ranges_(std::move(ranges)), frame_(std::move(frame)) {}

  asio::awaitable<core::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return std::size_t{0};
    while (pending_.size() == pendingPos_) {
      if (remaining_ > 0) co_return readBounded(*file_, buffer, remaining_);
      if (next_ > ranges_.size()) co_return std::unexpected(core::ErrEOF);
      pendingPos_ = 0;
      if (next_ == ranges_.size()) {
        pending_ = frame_.Closing();
      } else {
        const httpRange& r = ranges_[next_];
        pending_ = frame_.PartHead(next_, r);
        if (auto pos = file_->Seek(r.start, SEEK_SET); !pos) co_return std::unexpected(pos.error());
        remaining_ = r.length;
      }
      ++next_;
    }
    std::size_t n = std::min(buffer.size(), pending_.size() - pendingPos_);
    std::memcpy(buffer.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    co_return n;
  }

 private:
  std::unique_ptr<File> file_;
  std::vector<httpRange> ranges_;
  MultipartFrame frame_;
  std::size_t next_ = 0;        // the part whose head comes next (ranges_.size(): the closing)
  std::string pending_;         // framing text being handed out
  std::size_t pendingPos_ = 0;
  std::int64_t remaining_ = 0;  // bytes of the current range still to read
};

}  // namespace

void ServeContent(const http_server::Request& req, http_server::Response& resp, std::string_view name,
                  const FileInfo& info, std::unique_ptr<File> file) {
  if (!IsZeroTime(info.modTime())) resp.Header().Set("Last-Modified", FormatHttpDate(info.modTime()));
  PreconditionOutcome pre = CheckPreconditions(req, resp, info.modTime());
  if (pre.done) return;

  // The file is at its start: the sniffed bytes are read from there, and every body below says
  // where it starts (a descriptor with its offset, or a seek before reading).
  std::string ctype(resp.Header().Get("Content-Type"));
  if (!resp.Header().Has("Content-Type")) {
    auto type = FileContentType(name, info, [&file]() -> core::Result<File*> { return file.get(); });
    if (!type) return Error(resp, type.error().text(), 500);
    ctype = *type;
    resp.Header().Set("Content-Type", ctype);
  }

  std::int64_t size = info.size();

  auto ranges = parseRange(pre.rangeHeader, size);
  if (!ranges) {
    if (ranges.error().Is(ErrNoOverlap)) {
      resp.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    }
    return Error(resp, ranges.error().text(), 416);
  }
  std::int64_t sum = 0;
  for (const httpRange& r : *ranges) sum += r.length;
  if (sum > size) ranges->clear();  // more than the file: send it whole

  std::int64_t sendSize = size;
  std::int64_t sendFrom = 0;
  std::unique_ptr<core::Reader> body;
  if (ranges->size() == 1) {
    const httpRange& r = ranges->front();
    sendSize = r.length;
    sendFrom = r.start;
    resp.SetStatus(206);
    resp.Header().Set("Content-Range", r.contentRange(size));
  } else if (ranges->size() > 1) {
    std::string boundary = RandomHex(30);  // 60 characters
    resp.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    MultipartFrame frame(std::move(boundary), ctype, size);
    sendSize = frame.Length(*ranges);
    resp.SetStatus(206);
    body = std::make_unique<MultipartReader>(std::move(file), std::move(*ranges), std::move(frame));
  } else {
    resp.SetStatus(200);
  }

  resp.Header().Set("Accept-Ranges", "bytes");
  bool encoded = resp.Header().Has("Content-Encoding");
  if (req.Method() == "HEAD") {
    if (!encoded) resp.Header().Set("Content-Length", std::to_string(sendSize));
    return;  // the file closes with its owner
  }
  if (!body && !encoded) {
    // A file with a descriptor goes out with sendfile, without passing through this process.
    if (core::UniqueFd fd = file->TakeFd()) {
      resp.SetBodyFile(std::move(fd), static_cast<std::uint64_t>(sendFrom), static_cast<std::uint64_t>(sendSize));
      return;
    }
  }
  if (!body) {
    if (!file->Seek(sendFrom, SEEK_SET)) return Error(resp, kSeekError, 500);
    body = std::make_unique<FileRangeReader>(std::move(file), sendSize);
  }
  resp.SetBodyReader(std::move(body), encoded ? std::nullopt
                                              : std::optional<std::uint64_t>(static_cast<std::uint64_t>(sendSize)));
}

}  // namespace http_utils
