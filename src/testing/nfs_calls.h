// Call records and reply parsing for tests that drive the dispatcher without a connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "nfs/xdr.h"

namespace nfs::testing {

// A call record (without its mark) with an AUTH_UNIX credential, which is not examined.
inline std::string CallRecord(std::uint32_t xid, std::uint32_t type, std::uint32_t program,
                              std::uint32_t procedure, std::string_view args = {}) {
  std::string out;
  xdr::Encoder e(out);
  for (std::uint32_t v : {xid, type, 2u, program, 3u, procedure}) e.U32(v);
  e.U32(1);
  e.Opaque("cred");
  e.U32(0);
  e.Opaque("");
  out += args;
  return out;
}

struct ParsedReply {
  std::uint32_t xid = 0, accept = 0;
  std::string body;
};
// A finished reply record: its mark, an accepted reply with an empty AUTH_NULL verifier.
inline ParsedReply ParseReply(const std::string& record) {
  EXPECT_EQ(xdr::GetU32(record.data()), 0x80000000u | (record.size() - 4));
  EXPECT_EQ(xdr::GetU32(record.data() + 8), 1u);
  EXPECT_EQ(std::string_view(record).substr(12, 12), std::string(12, '\0'));
  return {xdr::GetU32(record.data() + 4), xdr::GetU32(record.data() + 24), record.substr(28)};
}

}  // namespace nfs::testing
