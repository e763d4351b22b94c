#include "glimt/glimt.h"

#include <chrono>
#include <memory>
#include <utility>

#include "glimt/defaults/defaults.h"
#include "glimt/native/libnutcore/libnutcore.h"
#include "glimt/provider/libnutcore.h"

namespace vorlan::glimt {

std::shared_ptr<Nut> New(std::shared_ptr<provider::Registry> registry) {
  if (!registry) registry = std::make_shared<provider::Registry>();
  auto nut = std::make_shared<Nut>();
  nut->Registry = registry;
  nut->Screen = std::make_shared<screen::Screen>(registry, screen::Config{});
  nut->Keyboard = std::make_shared<keyboard::Keyboard>(registry);
  nut->Mouse = std::make_shared<mouse::Mouse>(registry);
  nut->Assert = std::make_shared<assert::Assert>(nut->Screen);
  return nut;
}

std::shared_ptr<provider::Registry> NewDefaultRegistry() {
  auto registry = std::make_shared<provider::Registry>();
  std::shared_ptr<libnutcore::Client> client =
      libnutcore::New(std::chrono::milliseconds(10), std::chrono::milliseconds(10), "");
  provider::RegisterLibnutcoreProviders(*registry, provider::WrapLibnutcoreClient(std::move(client)));
  defaults::RegisterAuxiliary(registry.get());
  return registry;
}

std::shared_ptr<Nut> NewDefault() { return New(NewDefaultRegistry()); }

}  // namespace vorlan::glimt
