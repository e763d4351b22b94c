// Every record through its codecs: written, read back and written again
// gives the same bytes and the same record, both at its zero value (the
// omitted keys stay omitted) and with every member set (each key written
// once and read back into its own member).
#include <gtest/gtest.h>

#include <string>

#include "http/cloud_records_fields.h"
#include "http/records_fields.h"

namespace vorlan::http {
namespace {

// Sets every member of a record, nested records and lists too, to a value
// that differs from its zero value and from the other members' values.
struct FillEveryField {
  int n = 0;

  template <class T>
  void operator()(const char* key, T& member, Field = Field::kRequired) {
    Fill(key, member);
  }

  void Fill(const char* key, std::string& s) { s = std::string(key) + " #" + std::to_string(++n) + " <\u00e9\"\\>"; }
  void Fill(const char*, int64_t& i) { i = int64_t(++n) * 1'000'003; }
  void Fill(const char*, bool& b) { b = true; }
  void Fill(const char*, double& d) { d = ++n + 0.25; }
  void Fill(const char*, base::Json& j) { j = {{"n", ++n}, {"list", {"a", true, nullptr}}}; }
  template <class T>
  void Fill(const char* key, std::optional<T>& o) {
    o.emplace();
    Fill(key, *o);
  }
  void Fill(const char* key, std::map<std::string, std::string>& m) {
    for (int i = 0; i < 2; ++i) Fill(key, m[std::string(key) + std::to_string(++n)]);
  }
  template <class T>
  void Fill(const char* key, std::vector<T>& v) {
    v.resize(2);
    for (T& x : v) Fill(key, x);
  }
  template <class R>
  void Fill(const char*, R& record) {
    Fields(record, *this);
  }
};

struct CountFields {
  size_t n = 0;
  template <class T>
  void operator()(const char*, const T&, Field = Field::kRequired) {
    ++n;
  }
};

template <class... T>
struct Records {};
using AllRecords =
    Records<Response, UserMeResponse, UpdateCheckResponse, TeamBillingUsageResponse, TeamControlModelPolicy,
            TeamControlAppPolicy, TeamUserControlPolicy, TeamControlsResponse, Project, SessionPlanState,
            SessionClientMeta, Session, CreateSessionRequest, EndSessionRequest, SessionCheckpointSummary,
            CreateSessionCheckpointRequest, SessionCheckpoint, SessionArtifact, SessionResumePayload, MemoryItem,
            SaveMemoryResponse, DeleteMemoryResponse, GetMemoryResponse, ListMemoriesResponse, JiraInstance,
            JiraIssue, SessionListEnvelope, ListImage, Image, ImageBuild, ImageSecretsPatch, QueueBuildRequest,
            QueueBuildResponse, CreateWorkspaceRequest, CreateWorkspaceResponse, CreateEnvironmentRequest,
            CreateEnvironmentResponse, EnvironmentShutdownRequest, DeleteWorkspaceResponse, ExecCommandRequest,
            ExecCommandResponse, QuonWorkspace, DeployInstantSiteResponse, InitiateInstantSiteUploadResponse,
            InstantSiteProjectDeployment, InstantSiteProjectConfig, CreatePortrReservationRequest>;

template <class T>
std::string Bytes(const T& v) {
  auto out = base::MarshalGo(ToJSON(v));
  EXPECT_TRUE(out.has_value());
  return out.value_or("<unencodable>");
}

template <class T>
void ExpectRoundTrip(const T& v, const std::string& label) {
  const std::string first = Bytes(v);
  auto doc = base::ParseJSON(first);
  ASSERT_TRUE(doc.has_value()) << label << ": " << first;
  T back{};
  auto read = FromJSON(*doc, &back);
  ASSERT_TRUE(read.has_value()) << label << ": " << read.error().Message();
  EXPECT_EQ(Bytes(back), first) << label;
  if constexpr (std::equality_comparable<T>) {
    EXPECT_TRUE(back == v) << label << ": the record read back differs from " << first;
  }
}

template <class... T>
void ForEachRecord(Records<T...>, const auto& fn) {
  (fn.template operator()<T>(), ...);
}

TEST(RecordsTest, EveryRecordRoundTripsThroughItsCodecs) {
  ForEachRecord(AllRecords{}, []<class T>() {
    const std::string name(T::kTypeName);
    ExpectRoundTrip(T{}, name + " (zero value)");

    T full{};
    FillEveryField fill;
    Fields(full, fill);
    ExpectRoundTrip(full, name + " (every member set)");

    // With every member set, no kind leaves a key out: the object has one
    // key per listed field, so no key is listed twice.
    CountFields count;
    Fields(full, count);
    EXPECT_EQ(ToJSON(full).size(), count.n) << name << ": " << Bytes(full);
  });
}

// The kinds as the service sees them: an omit-empty member is left out when
// empty, an optional one when unset, a nullable one is written as null.
TEST(RecordsTest, KindsDecideWhatAnEmptyMemberWrites) {
  EXPECT_EQ(Bytes(CreateSessionRequest{}), R"({"teamId":""})");
  EXPECT_EQ(Bytes(TeamUserControlPolicy{}), R"({"userId":"","modelPolicies":[],"appPolicies":[]})");
  TeamUserControlPolicy zero_limit;
  zero_limit.token_limit = 0;
  EXPECT_EQ(Bytes(zero_limit), R"({"userId":"","tokenLimit":0,"modelPolicies":[],"appPolicies":[]})");
  EXPECT_EQ(Bytes(GetMemoryResponse{}), R"({"success":false,"item":null})");
  MemoryItem zero_score;
  zero_score.score = 0;
  EXPECT_EQ(Bytes(zero_score), R"({"id":"","content":"","updatedAt":""})");
  EXPECT_EQ(Bytes(SessionArtifact{}),
            R"({"id":"","sessionId":"","artifactType":"","storageProvider":"","bucket":"","objectKey":"",)"
            R"("checksum":"","byteSize":"","meta":null,"createdAt":"","updatedAt":""})");
}

TEST(RecordsTest, CloudRecordsOmitWhatTheServiceLeavesOut) {
  EXPECT_EQ(Bytes(ImageBuild{}),
            R"({"digest":"","isDefault":false,"tags":[],"updatedAt":"","image":"","sizeBytes":null})");
  EXPECT_EQ(Bytes(QueueBuildRequest{}), R"({"tag":"","baseImage":"","dockerfileContent":""})");
  EXPECT_EQ(Bytes(ImageSecretsPatch{{{"z", "1"}, {"B", "2"}, {"a", "3"}}, {}}),
            R"({"upsert":{"B":"2","a":"3","z":"1"}})");
  CreateWorkspaceRequest only_ref;
  only_ref.git_ref = "v1";
  EXPECT_EQ(Bytes(only_ref), "{}");
  EXPECT_EQ(Bytes(InstantSiteProjectDeployment{}),
            R"({"projectId":"","projectName":"","deploymentId":"","status":"","url":"","createdAt":"",)"
            R"("production":false})");
  EXPECT_EQ(Bytes(EnvironmentShutdownRequest{}), R"({"environmentId":""})");

  Image image;
  auto bad = FromJSON(*base::ParseJSON(R"({"secretKeys":["a",3]})"), &image);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number into Go struct field Image.secretKeys of type string");
}

TEST(RecordsTest, MetaIsAnObjectOrNull) {
  SessionArtifact a;
  a.meta = {{"k", 1}};
  ASSERT_TRUE(FromJSON(*base::ParseJSON(R"({"meta":null})"), &a));
  EXPECT_TRUE(a.meta.is_null());
  auto bad = FromJSON(*base::ParseJSON(R"({"meta":[1]})"), &a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal array into Go struct field SessionArtifact.meta of type map[string]interface {}");
}

}  // namespace
}  // namespace vorlan::http
