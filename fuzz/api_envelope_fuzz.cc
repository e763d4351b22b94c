// The local API's request bodies, as the front end sends them: one body read
// as every route reads it, each of its keys through every coercion, and the
// records the routes take from a body decoded (at "request" and as the whole
// body) and written again.
#include "desktop/records/answers.h"
#include "desktop/records/api_ops.h"
#include "desktop/app/envelope.h"
#include "desktop/records/pages.h"
#include "desktop/records/records.h"
#include "fuzz/fuzz_input.h"

namespace {

using vorlan::desktop::app::Body;

template <class R>
void DecodeAndWrite(const Body& body) {
  for (const char* key : {"request", ""}) {
    R r{};
    vorlan::desktop::app::bodyStruct(body, key, r);
    (void)ToJSON(r).dump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan::desktop::app;
  ApiRequest req;
  req.method = "POST";
  req.path = "/api/Fuzz";
  req.body = std::string(vorlan::fuzz::Text(data, size));
  const Body body = readBody(req);
  for (const auto& [key, value] : body.items()) {
    (void)bodyStringSimple(body, key);
    (void)bodyInt(body, key, -1);
    (void)bodyBool(body, key);
    (void)bodyStringSlice(body, key);
  }
  DecodeAndWrite<DesktopSettings>(body);
  DecodeAndWrite<DesktopLaunchConfig>(body);
  DecodeAndWrite<DesktopMCPServerConfig>(body);
  DecodeAndWrite<DesktopPromptLaunchSettings>(body);
  DecodeAndWrite<DesktopLSPServerConfig>(body);
  DecodeAndWrite<QuestionnaireResult>(body);
  DecodeAndWrite<EnvironmentBuildRequest>(body);
  DecodeAndWrite<EnvironmentDeleteRequest>(body);
  DecodeAndWrite<EnvironmentSizeRequest>(body);
  DecodeAndWrite<EnvironmentAutoGenerateRequest>(body);
  DecodeAndWrite<EnvironmentCommitAndBuildRequest>(body);
  return 0;
}
