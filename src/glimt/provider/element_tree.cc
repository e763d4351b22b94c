/*
 * Answers element queries for a window by turning a flat accessibility search into a tree and
 * filtering it. The requested window must first be the focused one, because the search covers the
 * focused window. Each match carries a path of child indices, which places it under a root made
 * from the window's metadata. Finding elements builds this tree anew, then walks it and copies out
 * what fits the description. Nothing is cached between calls, so the results are snapshots.
 */
#include <fmt/format.h>

#include <map>
#include <memory>

#include "glimt/provider/libnutcore.h"

namespace vorlan::glimt::provider {

namespace {

using shared::WindowElement;

constexpr int64_t kFindElementsLimit = 400;

// A node of the tree being built from the search's child-index paths.
struct libnutcoreWindowElementNode {
  WindowElement element;  // without its children
  // The ordered map is what sorts siblings by index later. Its values are pointers because the
  // node type is still incomplete at this line.
  std::map<int64_t, std::unique_ptr<libnutcoreWindowElementNode>> children;
};

// An empty source leaves the field unset instead of storing "", so a merge does not wipe out a
// known text with an empty one.
void setText(std::optional<std::string>& field, const std::string& source) {
  if (!source.empty()) field = source;
}

shared::Region regionOf(const common::Rect& r) { return {r.X, r.Y, r.Width, r.Height}; }

WindowElement windowElementFromFocusedWindow(const common::FocusedWindowMetadata& w) {
  WindowElement e;
  if (w.RectKnown) e.Region = regionOf(w.Rect);
  setText(e.Title, w.Title);
  e.IsFocused = w.Focused;
  setText(e.Role, w.Role);
  setText(e.SubRole, w.Subrole);
  return e;
}

WindowElement windowElementFromAXMatch(const common::AXElementMatch& match) {
  const auto& m = match.Metadata;
  WindowElement e;
  if (m.FrameKnown) e.Region = regionOf(m.Frame);
  setText(e.Title, m.Title);
  setText(e.Value, m.Value);
  // The two flags are set for every match, false included, so in a merge they replace what the
  // base had, unlike texts and frames, which may be unset.
  e.IsFocused = m.Focused;
  e.IsEnabled = m.Enabled;
  setText(e.Role, m.Role);
  setText(e.SubRole, m.Subrole);
  return e;
}

// The overlay's fields where it sets them, the base's elsewhere; the
// children are the base's.
WindowElement mergeWindowElements(WindowElement base, const WindowElement& overlay) {
  auto take = [](auto& into, const auto& from) {
    if (from.has_value()) into = from;
  };
  take(base.Type, overlay.Type);
  take(base.Region, overlay.Region);
  take(base.Title, overlay.Title);
  take(base.Value, overlay.Value);
  take(base.IsFocused, overlay.IsFocused);
  take(base.SelectedText, overlay.SelectedText);
  take(base.IsEnabled, overlay.IsEnabled);
  take(base.Role, overlay.Role);
  take(base.SubRole, overlay.SubRole);
  return base;
}

// Ordered by index; indices no match named leave no entry.
std::vector<WindowElement> libnutcoreMaterializeWindowChildren(
    std::map<int64_t, std::unique_ptr<libnutcoreWindowElementNode>>& children) {
  std::vector<WindowElement> out;
  out.reserve(children.size());
  for (auto& [index, node] : children) {
    // Moves the elements out of the nodes, so a tree can be materialized once only.
    WindowElement e = std::move(node->element);
    e.Children = libnutcoreMaterializeWindowChildren(node->children);
    out.push_back(std::move(e));
  }
  return out;
}

// A path {0, 2} creates child 0 of the root and child 2 below it. Child 0 stays blank until a
// match with path {0} arrives, before or after, so parents need not come first. An empty path adds
// to the root itself, where the window's fields remain unless the match sets them.
WindowElement buildLibnutcoreWindowElementTree(const std::vector<common::AXElementMatch>& matches,
                                               const common::FocusedWindowMetadata& window) {
  libnutcoreWindowElementNode root{windowElementFromFocusedWindow(window), {}};
  for (const auto& match : matches) {
    libnutcoreWindowElementNode* node = &root;
    for (int64_t index : match.Ref.Path) {
      // Looking up a new index inserts a null pointer, and the reference lets the next line fill
      // that same slot.
      auto& child = node->children[index];
      if (child == nullptr) child = std::make_unique<libnutcoreWindowElementNode>();
      node = child.get();
    }
    node->element = mergeWindowElements(std::move(node->element), windowElementFromAXMatch(match));
  }
  WindowElement out = std::move(root.element);
  out.Children = libnutcoreMaterializeWindowChildren(root.children);
  return out;
}

// A description without a matcher accepts anything; with one, an element that has no text fails,
// even if the matcher would accept an empty string.
bool textMatches(const std::optional<shared::StringMatcher>& matcher,
                 const std::optional<std::string>& text) {
  if (!matcher.has_value()) return true;
  return text.has_value() && matcher->Match(*text);
}

// All the criteria given must hold, and empty ones are skipped. An unset role or type on the
// element is unequal to any requested one. A description that names an ID matches nothing.
bool windowElementMatchesDescription(const shared::WindowElementDescription& d,
                                     const WindowElement& e) {
  if (!d.ID.empty()) return false;
  if (!d.Role.empty() && e.Role != d.Role) return false;
  if (!d.Type.empty() && e.Type != d.Type) return false;
  return textMatches(d.Title, e.Title) && textMatches(d.Value, e.Value) &&
         textMatches(d.SelectedText, e.SelectedText);
}

// Pre-order: an element before its children, children in list order.
void collectMatches(const shared::WindowElementDescription& d, const WindowElement& e,
                    std::vector<WindowElement>& out) {
  // Copies the element with its whole subtree, so a parent and a child that both match appear
  // twice: the child alone and again inside its parent.
  if (windowElementMatchesDescription(d, e)) out.push_back(e);
  if (!e.Children.has_value()) return;
  for (const auto& child : *e.Children) collectMatches(d, child, out);
}

base::Error invalidArgument(const std::string& what) {
  return base::Error::Wrapped(
      fmt::format("{}: {}", common::ErrInvalidNativeToken.Message(), what),
      common::ErrInvalidNativeToken);
}

class libnutcoreElementInspectionProvider final : public ElementInspectionProvider {
 public:
  explicit libnutcoreElementInspectionProvider(std::shared_ptr<libnutcoreClient> client)
      : client(std::move(client)) {}

  base::Result<WindowElement> FindElement(
      const base::Context& ctx, shared::WindowHandle handle,
      const shared::WindowElementDescription& description) override {
    auto found = FindElements(ctx, handle, description);
    if (!found) return base::Fail(found.error());
    // An empty result is an error here but a success in FindElements. Otherwise the first element
    // in pre-order wins, so an ancestor comes before its descendants.
    if (found->empty()) return base::Fail("element not found");
    return std::move(found->front());
  }

  base::Result<std::vector<WindowElement>> FindElements(
      const base::Context& ctx, shared::WindowHandle handle,
      const shared::WindowElementDescription& description) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Checked before the tree is built, so a bad description neither moves the focus nor starts a
    // search.
    if (!description.Valid()) return base::Fail(invalidArgument("window element description"));
    auto tree = GetElements(ctx, handle, kFindElementsLimit);
    if (!tree) return base::Fail(tree.error());
    std::vector<WindowElement> out;
    out.reserve(8);
    collectMatches(description, *tree, out);
    return out;
  }

  base::Result<WindowElement> GetElements(const base::Context& ctx, shared::WindowHandle handle,
                                          int64_t limit) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (limit <= 0) return base::Fail(invalidArgument("getElements [ax.element.search]"));
    auto window = focusedWindow(ctx, handle);
    if (!window) return base::Fail(window.error());
    common::AXElementSearchQuery query;
    query.Scope = "focused_window";
    query.Limit = limit;
    // One number bounds both the count and the depth; a search from FindElements passes 400 for
    // each.
    query.MaxDepth = limit;
    auto matches = client->SearchAXElements(query);
    if (!matches) return base::Fail(matches.error());
    return buildLibnutcoreWindowElementTree(*matches, *window);
  }

 private:
  // The focused window's metadata once it is the requested one: at most one
  // focus request, no waiting.
  base::Result<common::FocusedWindowMetadata> focusedWindow(const base::Context& ctx,
                                                            shared::WindowHandle handle) {
    auto first = client->GetFocusedWindow();
    if (!first) return base::Fail(first.error());
    if (static_cast<shared::WindowHandle>(first->Handle) == handle) return std::move(*first);
    // Only an error stops here. The bool in the result is not consulted, because the second read
    // below decides whether the focus really moved.
    if (auto focused = client->FocusWindow(static_cast<common::WindowHandle>(handle)); !focused) {
      return base::Fail(focused.error());
    }
    // The focus request may have taken time, so the context is checked again before more native
    // work.
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto again = client->GetFocusedWindow();
    if (!again) return base::Fail(again.error());
    if (static_cast<shared::WindowHandle>(again->Handle) == handle) return std::move(*again);
    return base::Fail("focused window handle {} does not match requested handle {}",
                      again->Handle, handle);
  }

  const std::shared_ptr<libnutcoreClient> client;
};

}  // namespace

std::shared_ptr<ElementInspectionProvider> NewLibnutcoreElementInspectionProvider(
    std::shared_ptr<libnutcoreClient> client) {
  if (client == nullptr) return nullptr;
  return std::make_shared<libnutcoreElementInspectionProvider>(std::move(client));
}

}  // namespace vorlan::glimt::provider
