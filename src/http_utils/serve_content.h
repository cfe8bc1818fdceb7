// Serving an open file as an HTTP response: conditional requests, byte ranges (one range, or
// several as multipart/byteranges), HEAD, Last-Modified and the content type.
#pragma once

#include <memory>
#include <string_view>

#include "http_server/request.h"
#include "http_server/response.h"
#include "http_utils/file.h"

namespace http_utils {

// Answers req with file (positioned at its start) as the body. name gives the content type by its
// extension (else the first 512 bytes are sniffed); info gives the size and the modification time
// (the zero time when unknown), which gives Last-Modified and the date conditions; an "ETag" the
// caller set on resp beforehand takes part in the entity-tag conditions, and a "Content-Type" it
// set is kept. Takes ownership of file: it is closed once the response is written, or at once when
// no body is sent. The body streams from the file with its length announced; the file is never
// read into memory beyond the sniffed bytes.
void ServeContent(const http_server::Request& req, http_server::Response& resp, std::string_view name,
                  const FileInfo& info, std::unique_ptr<File> file);

}  // namespace http_utils
