// The account service's cloud replies: one JSON text decoded as each reply
// record the cloud operations read, the tunnel's tolerant readers included,
// and a record that decodes written again.
#include "base/json.h"
#include "fuzz/fuzz_input.h"
#include "http/cloud_records.h"

namespace {

template <class T>
void DecodeAndWrite(const vorlan::base::Json& j) {
  T out{};
  if (vorlan::http::FromJSON(j, &out)) (void)vorlan::http::ToJSON(out).dump();
}

template <class T>
void Decode(const vorlan::base::Json& j) {
  T out{};
  (void)vorlan::http::FromJSON(j, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan::http;
  auto j = vorlan::base::ParseJSON(vorlan::fuzz::Text(data, size));
  if (!j) return 0;
  DecodeAndWrite<ListImage>(*j);
  DecodeAndWrite<Image>(*j);
  DecodeAndWrite<ImageBuild>(*j);
  DecodeAndWrite<QueueBuildResponse>(*j);
  DecodeAndWrite<CreateWorkspaceResponse>(*j);
  DecodeAndWrite<CreateEnvironmentResponse>(*j);
  DecodeAndWrite<DeleteWorkspaceResponse>(*j);
  DecodeAndWrite<ExecCommandResponse>(*j);
  DecodeAndWrite<QuonWorkspace>(*j);
  DecodeAndWrite<DeployInstantSiteResponse>(*j);
  DecodeAndWrite<InitiateInstantSiteUploadResponse>(*j);
  DecodeAndWrite<InstantSiteProjectDeployment>(*j);
  DecodeAndWrite<InstantSiteProjectConfig>(*j);
  Decode<PortrClientConfig>(*j);
  Decode<PortrReservation>(*j);
  return 0;
}
