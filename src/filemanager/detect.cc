// Classifying a file for the front-end: by a table of known extensions, then by MIME type (the
// system's table by extension, else sniffed from the first bytes), then text or "blob".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/log.h"
#include "filemanager/file_access.h"
#include "filemanager/files.h"
#include "filemanager/storage.h"
#include "http_utils/mime.h"
#include "http_utils/sniff.h"

namespace filemanager {
namespace {

// Gives a FileInfo its Type and, on request, its Content, from the file's extension and its first
// 512 bytes. detectType opens the file once: readSample takes the head, the extension table is
// asked first, then the MIME type, and whatever is left is split by isBinary and size into "blob"
// or the empty type that stands for text. The same descriptor then goes on to ReadAll, so the
// content is the sample followed by the rest, in that order. decodeRune is the shared UTF-8 step
// by which isBinary judges and validUtf8 repairs.
constexpr std::size_t kSampleSize = 512;
constexpr char32_t kReplacement = 0xFFFD;

struct TypeByExt {
  std::string_view type;
  std::initializer_list<std::string_view> extensions;
};

// Entries must be lower case and keep their dot: typeByExtension compares exactly, against an
// extension that lower() has already folded.
const TypeByExt kTypeTable[] = {
    {"compress", {".z", ".7z", ".gz", ".ace", ".rar", ".tar", ".zip", ".bz2", ".arj", ".lzh"}},
    {"mirror", {".fcd", ".gho", ".cif", ".bin", ".tao", ".iso", ".dmg", ".img"}},
    {"text", {".md", ".txt", ".ini", ".sql", ".json", ".yaml"}},
    {"word", {".doc", ".docx", ".pages"}},
    {"excel", {".xls", ".xlsx", ".numbers"}},
    {"ppt", {".ppt", ".pptx", ".key"}},
    {"pdf", {".pdf"}},
    {"exe", {".exe"}},
};

std::string_view typeByExtension(std::string_view ext) {
  for (const TypeByExt& row : kTypeTable) {
    if (std::find(row.extensions.begin(), row.extensions.end(), ext) != row.extensions.end()) {
      return row.type;
    }
  }
  return {};
}

// Folds ASCII letters only, independent of the locale; bytes of multi-byte characters pass
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The code point at s[pos] and its length in bytes; an invalid or cut sequence is one
// replacement point of one byte.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so these are
  // refused as lead bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // Only one byte is consumed here, and the leftover continuation bytes then fail as lead bytes:
  // E2 82 at the end of s yields two replacement points, which isBinary counts on.
  if (pos + len > s.size()) return {kReplacement, 1};
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // min catches overlong forms: E0 80 80 passes the loop above but decodes to 0, below 0x800.
  // Surrogates are not characters in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, len};
}

// s with every invalid UTF-8 byte replaced by U+FFFD, as a JSON text must hold.
std::string validUtf8(std::string s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto [cp, len] = decodeRune(s, pos);
    // A U+FFFD really present in the text has length 3 and stays as it is; length 1 marks a bad
    // byte.
    if (cp == kReplacement && len == 1) {
      s.replace(pos, 1, "\xEF\xBF\xBD");
      // One byte has become three, so the step must cover all of them to land on the next original
      // byte.
      len = 3;
    }
    pos += len;
  }
  return s;
}

void detectSubtitles(FileInfo& info) {
  std::string candidate = info.Path.substr(0, info.Path.size() - info.Extension.size()) + ".vtt";
  if (info.root->Stat(candidate)) info.Subtitles = {candidate};
}

// Reads up to n bytes, fewer only at the end of the file.
core::Result<std::string> readSample(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // A single read may return less than was asked for, so it repeats until the sample is full or
  // the file ends.
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error::FromErrno(errno, "read"));
    }
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

bool isBinary(std::string_view sample) {
  constexpr std::size_t kMaxRuneBytes = 4;
  std::vector<char32_t> runes;
  runes.reserve(sample.size());
  for (std::size_t pos = 0; pos < sample.size();) {
    auto [cp, len] = decodeRune(sample, pos);
    runes.push_back(cp);
    pos += len;
  }
  std::size_t count = runes.size();
  std::size_t replacements = 0;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < count; ++i) {
    if (runes[i] <= 8) return true;
    if (runes[i] == kReplacement) {
      // Testing count first keeps the unsigned subtraction from wrapping on samples of fewer than
      // four code points.
      if (count > kMaxRuneBytes && i < count - kMaxRuneBytes) return true;
      ++replacements;
      if (!first) first = i;
    }
  }
  // Replacements are tolerated only as an unbroken run up to the end. With 18 code points and the
  // first bad one at 15, three replacements equal 18 - 15 and pass; one bad byte followed by "abc"
  // gives 1 against 4 and is binary.
  return first && replacements != count - *first;
}

core::Result<void> detectType(FileInfo& info, bool withContent) {
  auto fd = info.root->OpenFile(info.Path, O_RDONLY);
  if (!fd) {
    core::Log().Error("i.Fs.Open error", {{"error", fd.error()}});
    info.Type = "blob";
    return {};
  }
  auto sample = readSample(fd->Get(), kSampleSize);
  if (!sample) {
    core::Log().Error("reader.Read error", {{"error", sample.error()}});
    info.Type = "blob";
    return {};
  }

  std::string ext = lower(info.Extension);
  if (std::string_view known = typeByExtension(ext); !known.empty()) {
    info.Type = std::string(known);
  } else {
    std::string mime = ext.empty() ? std::string() : http_utils::TypeByExtension(ext);
    if (mime.empty()) mime = std::string(http_utils::DetectContentType(*sample));
    if (mime.starts_with("video")) {
      info.Type = "video";
      detectSubtitles(info);
      return {};
    }
    if (mime.starts_with("audio")) {
      info.Type = "audio";
      return {};
    }
    if (mime.starts_with("image")) {
      info.Type = "image";
      return {};
    }
    if (isBinary(*sample) || info.Size > kMaxContentSize) {
      info.Type = "blob";
      return {};
    }
    info.Type.clear();
  }

  if (!withContent || info.Size > kMaxContentSize) return {};
  std::string content = std::move(*sample);
  auto rest = ReadAll(fd->Get(), info.Path, [&](std::string_view chunk) {
    if (content.size() + chunk.size() <= static_cast<std::size_t>(kMaxContentSize)) {
      content.append(chunk);
    }
  });
  if (!rest) return rest;
  info.Content = validUtf8(std::move(content));
  return {};
}

}  // namespace filemanager
