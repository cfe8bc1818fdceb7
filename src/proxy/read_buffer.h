// A receive buffer for a connection's reader: bytes arrive at the end and are taken from the
// front. It starts small, so an idle connection holds little, doubles while reads fill it (up to a
// limit, so one read can take a large chunk), and shrinks back once it is drained after a short
// read.
#pragma once

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace proxy {

class ReadBuffer {
 public:
  ReadBuffer(std::size_t minSize, std::size_t maxSize) : min_(minSize), max_(maxSize) {}

  // The bytes received and not yet taken.
  const unsigned char* data() const { return buf_.data() + head_; }
  std::size_t size() const { return tail_ - head_; }
  void consume(std::size_t n) { head_ += std::min(n, size()); }

  // Room for the next read at the end (never empty): the unread bytes are moved to the front,
  // or the buffer grown, when the end is full.
  boost::asio::mutable_buffer space() {
    if (head_ == tail_) head_ = tail_ = 0;
    if (buf_.empty()) buf_.resize(min_);
    if (tail_ == buf_.size() && head_ > 0) {
      std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    if (tail_ == buf_.size()) buf_.resize(2 * buf_.size());
    return boost::asio::buffer(buf_.data() + tail_, buf_.size() - tail_);
  }

  // Notes that a read into space() brought n bytes.
  void commit(std::size_t n) {
    bool filled = n > 0 && tail_ + n == buf_.size();
    tail_ += n;
    if (filled && buf_.size() < max_) {
      buf_.resize(std::min(2 * buf_.size(), max_));
    } else if (n < min_ / 2 && head_ == 0 && tail_ == n && buf_.size() > min_) {
      buf_.resize(min_);
      buf_.shrink_to_fit();
    }
  }

 private:
  const std::size_t min_;
  const std::size_t max_;
  std::vector<unsigned char> buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace proxy
