// What the attention notices need from the platform: a badge on the
// launcher entry and desktop notifications with a click response. The
// shell's session-bus services are wrapped into these (attention.cc);
// tests may give their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::desktop::shell {
class DockBadgeService;
class NotificationService;
}  // namespace vorlan::desktop::shell

namespace vorlan::desktop::app {

struct attentionNotice {
  std::string Identifier;
  std::string Title;
  std::string Subtitle;
  std::string Body;
  base::OrderedJson UserInfo;  // {"thread_id", "kind"}
};

struct attentionResponse {
  std::string ActionIdentifier;  // "DEFAULT_ACTION" for the plain click
  base::Json UserInfo;
  std::optional<base::Error> Error;
};

class attentionBadge {
 public:
  virtual ~attentionBadge() = default;
  virtual base::Result<void> Set(const std::string& text) = 0;
  virtual base::Result<void> Remove() = 0;
};

class attentionNotifier {
 public:
  virtual ~attentionNotifier() = default;
  virtual base::Result<bool> Authorised() = 0;
  virtual base::Result<bool> RequestAuthorisation() = 0;
  virtual base::Result<void> Send(const attentionNotice& n) = 0;
  // One listener for every notice's response.
  virtual void OnResponse(std::function<void(const attentionResponse&)> fn) = 0;
};

std::shared_ptr<attentionBadge> badgeOverShell(std::shared_ptr<shell::DockBadgeService> dock);
std::shared_ptr<attentionNotifier> notifierOverShell(std::shared_ptr<shell::NotificationService> notifications);

bool isAttentionCancellationError(std::string_view text);
// Title and body of a notice.
std::pair<std::string, std::string> formatAttentionNotification(std::string_view kind, std::string_view thread_title,
                                                                std::string_view message);

}  // namespace vorlan::desktop::app
