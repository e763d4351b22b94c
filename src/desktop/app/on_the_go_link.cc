// The application's side of the phone link: start, stop and the calls that
// tell the link (the desktop it drives is in app_phonelink.cc).
#include "desktop/app/on_the_go_link.h"

#include "base/gostr.h"
#include "context/context.h"

namespace vorlan::desktop::app {

std::string onTheGoPersistedSessionID(const std::shared_ptr<threadRuntime>& rt) {
  if (!rt || !rt->appContext) return "";
  return base::TrimSpace(rt->appContext->PersistedSessionID());
}

OnTheGoLink::OnTheGoLink(OnTheGoLinkHost host)
    : trace_(std::move(host.trace)),
      desktop_(std::move(host.desktop)),
      link_(std::make_unique<phonelink::Link>(*desktop_)) {}

void OnTheGoLink::StartListener() {
  trace("startOnTheGoListener");
  link_->Start();
}

void OnTheGoLink::StopListenerWithWait(bool wait) {
  trace("stopOnTheGoListener");
  link_->Stop(wait);
}

void OnTheGoLink::PublishRuntimeEvent(const std::shared_ptr<threadRuntime>& rt, const bridge::DesktopEvent& ev) {
  link_->PublishEvent(onTheGoPersistedSessionID(rt), ev);
}

}  // namespace vorlan::desktop::app
