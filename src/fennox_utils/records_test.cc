/*
 * Pins the JSON form of the records in both directions: the exact key order when writing, the
 * tolerance of unknown, missing and null keys when reading, and the error text for wrong shapes.
 * Error texts are compared whole, so a change of wording in the decoder shows up here. The last
 * test walks the limits of a DNS label.
 */
#include "fennox_utils/records.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace fennox_utils {
namespace {

TEST(Records, WrittenWithEveryKeyInOrder) {
  // Only three fields are set; the rest show that zero values are written out and not left off.
  Service s;
  s.Id = 9;
  s.Subdomain = "photos";
  s.Version.Webdav = 1;
  EXPECT_EQ(boost::json::serialize(ToJson(s)),
            R"({"id":9,"user_id":0,"service_type_id":0,"name":"","created_at":0,"expired_at":0,)"
            R"("subdomain":"photos","public_addr":"","resource_id":0,"started":0,"started_at":0,)"
            R"("os":"","version":{"version":"","cloudify":0,"webdav":1,"subdisk":0},)"
            R"("sync_services":null,"parent_id":0,"mount":0})");

  // emplace engages the optional with an empty list, which is written as [] where the unset one
  // gave null.
  s.SyncServices.emplace();
  EXPECT_NE(boost::json::serialize(ToJson(s)).find(R"("sync_services":[],)"), std::string::npos);
  SyncService peer;
  peer.Id = 3;
  peer.Started = 1;
  peer.Subdomain = "peer";
  s.SyncServices->push_back(peer);
  EXPECT_NE(boost::json::serialize(ToJson(s)).find(
                R"("sync_services":[{"id":3,"started":1,"subdomain":"peer","service_type_id":0,)"
                R"("name":"","expired_at":0,"machine_code":"","syncthing_peer_id":"","os":""}])"),
            std::string::npos);
}

TEST(Records, DecodedLeniently) {
  // Here extra is an unknown key, name is null, and cloudify and subdisk are missing; none of
  // these is an error.
  auto s = DecodeService(
      R"({"id":5,"subdomain":"a","extra":{"x":[1]},"name":null,"version":{"webdav":2},)"
      R"("sync_services":[{"id":1,"machine_code":"M"}],"parent_id":4})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Id, 5);
  EXPECT_EQ(s->Subdomain, "a");
  EXPECT_EQ(s->Version.Webdav, 2);
  ASSERT_TRUE(s->SyncServices);
  EXPECT_EQ(s->SyncServices->at(0).MachineCode, "M");
  EXPECT_EQ(s->ParentId, 4);
  // The optional itself is tested, not the list's length: null leaves it unset, while [] sets it
  // to an empty list.
  EXPECT_FALSE(DecodeService(R"({"sync_services":null})")->SyncServices);
  EXPECT_TRUE(DecodeService(R"({"sync_services":[]})")->SyncServices);

  // The null-or-list distinction survives a round trip.
  auto back = ServiceFromJson(ToJson(*s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);
}

TEST(Records, DecodingErrors) {
  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"{}", "json: cannot unmarshal object into list of services"},
           {R"([{"id":"7"}])", "json: cannot unmarshal string into field id of type int64"},
           {R"([{"id":1.5}])", "json: cannot unmarshal number into field id of type int64"},
           {R"([{"version":[]}])", "json: cannot unmarshal array into field version of type object"},
           {"[1]", "json: cannot unmarshal number into service of type object"},
       }) {
    // Adds the body to any failure message, since one loop runs all the cases.
    SCOPED_TRACE(c.body);
    auto list = DecodeServices(c.body);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), c.error);
    EXPECT_TRUE(list.error().IsKind(core::ErrorKind::kInvalid));
  }
  // Only the failure is checked, as the text for malformed JSON includes the parser library's own
  // message.
  EXPECT_FALSE(DecodeServices("[{"));
  EXPECT_TRUE(DecodeServices("[]")->empty());
}

TEST(Records, DnsLabels) {
  // 63 characters is the longest name that passes; the list of bad names holds one of 64.
  for (const std::string& good : std::vector<std::string>{"a", "photos-1", "A9", std::string(63, 'x')}) {
    EXPECT_TRUE(IsDnsLabel(good)) << good;
  }
  for (const std::string& bad : std::vector<std::string>{"", "..", ".", "a/b", "-a", "a-", "a.b", "a b", "\xc3\xa9",
                          std::string(64, 'x')}) {
    EXPECT_FALSE(IsDnsLabel(bad)) << bad;
  }
}

}  // namespace
}  // namespace fennox_utils
