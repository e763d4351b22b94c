/*
 * Checks how an accessibility search result becomes a tree of window elements, and how the
 * provider in front of the client forwards calls. A recording client supplies windows and matches
 * and logs each call, so the tests can compare both the returned tree and the exact order of
 * client calls. An inspection asks for the focused window, requests focus if the handle differs,
 * searches, and then places each match by its path of child indexes. Finding elements filters that
 * same tree. Two further tests use the real client and expect the platform refusal on Linux.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimt/provider/libnutcore.h"
#include "glimt/provider/recording_client_test.h"

namespace vorlan::glimt::provider {
namespace {

using Calls = std::vector<std::string>;
using shared::WindowElement;

// The path lists child indexes from the window downwards, so {0, 2} is child 2 of child 0. An
// empty title or role stands for a match that did not report one, which the merging tests rely on.
common::AXElementMatch matchAt(std::vector<int64_t> path, std::string title = "",
                               std::string role = "") {
  common::AXElementMatch m;
  m.Ref.Scope = "focused_window";
  m.Ref.Path = std::move(path);
  m.Metadata.Title = std::move(title);
  m.Metadata.Role = std::move(role);
  return m;
}

// The default window has handle 5 and is already focused, so a test that asks for handle 5 sees no
// focus request. Tests change the client's windows, matches or failures after construction and
// before the first provider call.
struct inspectionFixture {
  inspectionFixture() {
    common::FocusedWindowMetadata w;
    w.Handle = 5;
    w.Title = "Editor";
    w.Role = "AXWindow";
    w.Rect = {10, 20, 800, 600};
    w.RectKnown = true;
    w.Focused = true;
    w.OwnerName = "not carried";
    client->focused_windows = {w};
  }
  // Declared before the provider because members are initialized in declaration order and the
  // provider is built from this pointer. Both share the same object, so later changes to its
  // fields are seen by the provider.
  std::shared_ptr<testing::RecordingClient> client = std::make_shared<testing::RecordingClient>();
  std::shared_ptr<ElementInspectionProvider> inspection =
      NewLibnutcoreElementInspectionProvider(client);
  base::Context ctx = base::Context::Background();
};

// A missing title shows as "-", which keeps an untitled element visible in the expected list and
// distinct from one whose title is an empty string.
std::vector<std::string> titles(const std::vector<WindowElement>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) out.push_back(e.Title.value_or("-"));
  return out;
}
// An absent child list and an empty one both give an empty result here; use noChildren where the
// difference matters.
std::vector<std::string> titles(const std::optional<std::vector<WindowElement>>& children) {
  return titles(children.value_or(std::vector<WindowElement>{}));
}
// An error also turns into an empty list, so a test that expects no titles has to check has_value
// on its own.
std::vector<std::string> titles(const base::Result<std::vector<WindowElement>>& found) {
  return titles(found.value_or(std::vector<WindowElement>{}));
}
// A leaf carries a child list that is present but empty. An unset list fails this check.
bool noChildren(const WindowElement& e) { return e.Children.has_value() && e.Children->empty(); }

// Covers the shape of the tree: the order of siblings, nodes implied by a deeper path, and a
// search that returns nothing.
TEST(ElementInspectionTest, TheTreeFollowsTheChildIndexPaths) {
  {
    // Children ordered by index, gaps dropped.
    inspectionFixture f;
    // The matches arrive as 3, 1, 7 and must come out as 1, 3, 7. The indexes decide the order but
    // not the positions: the result has three children, not eight with blanks between them.
    f.client->matches = {matchAt({3}, "three"), matchAt({1}, "one"), matchAt({7}, "seven")};
    auto root = f.inspection->GetElements(f.ctx, 5, 50);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(titles(root->Children), (std::vector<std::string>{"one", "three", "seven"}));
    // The window's own fields; the owner is not carried.
    EXPECT_EQ(root->Title, "Editor");
    EXPECT_EQ(root->Role, "AXWindow");
    EXPECT_EQ(root->Region, (shared::Region{10, 20, 800, 600}));
    EXPECT_EQ(root->IsFocused, true);
    EXPECT_FALSE(root->IsEnabled.has_value());
    EXPECT_FALSE(root->Type.has_value());
    // The query: the focused window, the limit as depth too, no filters.
    ASSERT_TRUE(f.client->last_query.has_value());
    const auto& q = *f.client->last_query;
    EXPECT_EQ(q.Scope, "focused_window");
    // The single limit passed to GetElements serves as both the result limit and the depth limit,
    // so 50 must appear in both fields.
    EXPECT_EQ(q.Limit, 50);
    EXPECT_EQ(q.MaxDepth, 50);
    EXPECT_TRUE(q.Role.empty() && q.TitleContains.empty() && q.Action.empty());
    EXPECT_FALSE(q.Enabled.has_value() || q.Focused.has_value());
    // Already focused: no focus request.
    EXPECT_EQ(f.client->calls, (Calls{"GetFocusedWindow()", "SearchAXElements()"}));
  }
  {
    // A path through an index no match named makes an empty node for it.
    inspectionFixture f;
    // Nothing matches {2} itself, so the tree needs a node there to hold {2, 0}. Indexes 0 and 1
    // were never mentioned and get no node, which is why the root has one child.
    f.client->matches = {matchAt({2, 0}, "deep")};
    auto root = f.inspection->GetElements(f.ctx, 5, 10);
    ASSERT_TRUE(root.has_value());
    ASSERT_EQ(root->Children->size(), 1u);
    const auto& middle = root->Children->front();
    // Even the focus flag stays unset on such a node, since only a real match writes it. Unset
    // therefore differs from a reported false.
    EXPECT_FALSE(middle.Title || middle.Role || middle.IsFocused || middle.IsEnabled ||
                 middle.Region);
    EXPECT_EQ(titles(middle.Children), std::vector<std::string>{"deep"});
    EXPECT_TRUE(noChildren(middle.Children->front()));
  }
  {
    // No matches: the window element with no children.
    inspectionFixture f;
    auto root = f.inspection->GetElements(f.ctx, 5, 1);
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(noChildren(*root));
  }
}

// Several matches can name the same node. They are applied in the order the client returned them:
// a later value replaces an earlier one, while a field the later match leaves empty keeps what was
// there.
TEST(ElementInspectionTest, MatchesOnOnePathMergeFieldByField) {
  inspectionFixture f;
  // This match alone gives the role and the frame, and the later one for {0} has neither, so both
  // must survive the merge.
  auto first = matchAt({0}, "first", "AXButton");
  first.Metadata.Frame = {1, 2, 3, 4};
  first.Metadata.FrameKnown = true;
  auto second = matchAt({0}, "second");
  second.Metadata.Enabled = true;
  second.Metadata.Focused = true;
  second.Metadata.Value = "v";
  // Sits between the two matches for {0} to show that a child attached early is still there after
  // its parent is merged again.
  auto untitled = matchAt({0, 2});
  auto root_match = matchAt({}, "", "AXSheet");  // an empty path merges into the window
  f.client->matches = {first, untitled, second, root_match};
  auto root = f.inspection->GetElements(f.ctx, 5, 10);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Role, "AXSheet");
  // The match with the empty path has no title, so the window keeps its own, while the role above
  // was replaced because the match did carry one.
  EXPECT_EQ(root->Title, "Editor");
  EXPECT_EQ(root->IsFocused, false);  // the match's flag is always set
  ASSERT_EQ(root->Children->size(), 1u);
  const auto& merged = root->Children->front();
  EXPECT_EQ(merged.Title, "second");
  EXPECT_EQ(merged.Role, "AXButton");
  EXPECT_EQ(merged.Region, (shared::Region{1, 2, 3, 4}));
  EXPECT_EQ(merged.Value, "v");
  EXPECT_EQ(merged.IsEnabled, true);
  EXPECT_EQ(merged.IsFocused, true);
  // The one child is the node from {0, 2}; merging the second match for {0} did not drop or
  // duplicate it.
  EXPECT_EQ(merged.Children->size(), 1u);

  // The earlier title survives a later match without one.
  inspectionFixture g;
  g.client->matches = {matchAt({4}, "kept"), matchAt({4})};
  g.client->matches[1].Metadata.Enabled = true;
  auto tree = g.inspection->GetElements(g.ctx, 5, 10);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->Children->front().Title, "kept");
  EXPECT_EQ(tree->Children->front().IsEnabled, true);
}

// Covers a requested handle that differs from the focused one. The provider asks for focus once,
// reads the focused window again, and searches only if the handles now agree.
TEST(ElementInspectionTest, FocusingTheRequestedWindow) {
  common::FocusedWindowMetadata other;
  other.Handle = 5;
  common::FocusedWindowMetadata wanted;
  wanted.Handle = 9;
  wanted.Title = "wanted";
  {
    // One focus request, then the window is the requested one.
    inspectionFixture f;
    // The client hands these out in turn: the first read returns handle 5, and the read after the
    // focus request returns handle 9. The recorded calls below pin that order.
    f.client->focused_windows = {other, wanted};
    auto root = f.inspection->GetElements(f.ctx, 9, 10);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(root->Title, "wanted");
    EXPECT_EQ(f.client->calls, (Calls{"GetFocusedWindow()", "FocusWindow(9)",
                                      "GetFocusedWindow()", "SearchAXElements()"}));
  }
  {
    // Still another window after the attempt; its false answer is not read.
    inspectionFixture f;
    // With a single window listed, the second read still returns handle 5. The mismatch error has
    // to come from that read, since the focus request itself reported no error.
    f.client->focused_windows = {other};
    f.client->flag = false;
    auto root = f.inspection->GetElements(f.ctx, 9, 10);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().Message(), "focused window handle 5 does not match requested handle 9");
    // The search covers whichever window has focus, so running it after a mismatch would return
    // elements of the wrong window.
    EXPECT_EQ(f.client->Count("SearchAXElements"), 0);
  }
  {
    // Signed first, unsigned second.
    inspectionFixture f;
    common::FocusedWindowMetadata negative;
    negative.Handle = -1;
    f.client->focused_windows = {negative};
    // This value is 2^64 - 2, while the focused handle -1 has the bits of 2^64 - 1, so the two
    // differ whether read as signed or unsigned. The message must print the requested handle as
    // unsigned, not as -2.
    auto root = f.inspection->GetElements(f.ctx, 0xfffffffffffffffeull, 10);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().Message(),
              "focused window handle -1 does not match requested handle 18446744073709551614");
  }
  {
    // The focus request's error ends the inspection.
    inspectionFixture f;
    f.client->focused_windows = {other};
    // Makes the first FocusWindow call fail. Its error is expected with the message unchanged, in
    // place of the handle mismatch error.
    f.client->FailCall("FocusWindow", 1, base::Error("focus refused"));
    EXPECT_EQ(f.inspection->GetElements(f.ctx, 9, 10).error().Message(), "focus refused");
  }
}

// Results come in pre-order: a node, then its descendants, then its next sibling, starting with
// the window.
TEST(ElementInspectionTest, FindElementsWalksThePreOrderTree) {
  inspectionFixture f;
  // Listed out of tree order on purpose. The walk visits Editor, Group, Save as, Save, Cancel, so
  // the role filter yields Save as before Save although Save was returned first.
  f.client->matches = {matchAt({1}, "Save", "AXButton"), matchAt({0}, "Group", "AXGroup"),
                       matchAt({0, 0}, "Save as", "AXButton"), matchAt({2}, "Cancel", "AXButton")};
  shared::WindowElementDescription buttons;
  buttons.Role = "AXButton";
  auto found = f.inspection->FindElements(f.ctx, 5, buttons);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(titles(found), (std::vector<std::string>{"Save as", "Save", "Cancel"}));
  // Finding takes no limit from the caller; the search runs with a fixed 400 for both the number
  // of results and the depth.
  EXPECT_EQ(f.client->last_query->Limit, 400);
  EXPECT_EQ(f.client->last_query->MaxDepth, 400);

  // A match comes with its whole subtree; the window itself can match.
  shared::WindowElementDescription by_title;
  // The pattern is anchored only at the start, so "Edit" is enough to match "Editor" and the
  // window itself becomes the first result.
  by_title.Title = shared::StringMatcher::Regex("^(Group|Edit)").value();
  found = f.inspection->FindElements(f.ctx, 5, by_title);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(titles(found), (std::vector<std::string>{"Editor", "Group"}));
  // Editor keeps its three direct children although two of them, Save and Cancel, do not match the
  // pattern. Filtering chooses elements and does not prune beneath them.
  EXPECT_EQ(found->front().Children->size(), 3u);
  EXPECT_EQ(titles(found->back().Children), std::vector<std::string>{"Save as"});

  shared::WindowElementDescription window_role;
  window_role.Role = "AXWindow";
  EXPECT_EQ(f.inspection->FindElement(f.ctx, 5, window_role).value().Title, "Editor");

  shared::WindowElementDescription exact;
  // Exact text compares the whole title, so "Save as" is left out.
  exact.Title = shared::StringMatcher::ExactText("Save");
  EXPECT_EQ(titles(f.inspection->FindElements(f.ctx, 5, exact)),
            std::vector<std::string>{"Save"});
}

// Separates two outcomes: a description with nothing to match on is refused before the client is
// used, while a usable one that fits no element costs a full inspection and then finds nothing.
TEST(ElementInspectionTest, DescriptionsThatMatchNothingOrAreInvalid) {
  struct Case {
    std::string name;
    shared::WindowElementDescription description;
    std::string want_error;
    int want_client_calls;
  };
  shared::WindowElementDescription id_only;
  id_only.ID = "save-button";
  shared::WindowElementDescription type_only;
  type_only.Type = "button";
  shared::WindowElementDescription selected;
  selected.SelectedText = shared::StringMatcher::ExactText("x");
  shared::WindowElementDescription empty_matcher;
  // A matcher for empty text counts as no criterion, so this description is treated like the empty
  // one.
  empty_matcher.Title = shared::StringMatcher::ExactText("");
  const std::vector<Case> cases = {
      {"empty", {}, "invalid native token: window element description", 0},
      {"empty matcher", empty_matcher, "invalid native token: window element description", 0},
      {"id only", id_only, "element not found", 2},
      {"type is never set here", type_only, "element not found", 2},
      {"selected text is never set here", selected, "element not found", 2},
  };
  for (const auto& c : cases) {
    inspectionFixture f;
    f.client->matches = {matchAt({0}, "x", "AXButton")};
    auto r = f.inspection->FindElement(f.ctx, 5, c.description);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want_error) << c.name;
    // Has to run before the FindElements call below, which adds calls of its own to the same log.
    EXPECT_EQ(static_cast<int>(f.client->calls.size()), c.want_client_calls) << c.name;
    if (c.want_client_calls == 0) {
      EXPECT_TRUE(base::Is(r.error(), common::ErrInvalidNativeToken));
    } else {
      // Finding nothing is an error for FindElement but a successful empty list for FindElements.
      auto all = f.inspection->FindElements(f.ctx, 5, c.description);
      ASSERT_TRUE(all.has_value());
      EXPECT_TRUE(all->empty());
    }
  }
}

// A limit below 1 and a cancelled context must each be caught before the client is used, which the
// empty call log confirms for all three methods.
TEST(ElementInspectionTest, ArgumentAndContextChecksComeFirst) {
  inspectionFixture f;
  for (int64_t limit : {0, -3}) {
    auto r = f.inspection->GetElements(f.ctx, 5, limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid native token: getElements [ax.element.search]");
    EXPECT_TRUE(base::Is(r.error(), common::ErrInvalidNativeToken));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  shared::WindowElementDescription d;
  d.Role = "AXButton";
  EXPECT_TRUE(base::Is(f.inspection->GetElements(ctx, 5, 10).error(), base::kCanceled));
  EXPECT_TRUE(base::Is(f.inspection->FindElements(ctx, 5, d).error(), base::kCanceled));
  EXPECT_TRUE(base::Is(f.inspection->FindElement(ctx, 5, d).error(), base::kCanceled));
  // This also covers the rejected limits above, because the fixture is shared and its log was not
  // cleared.
  EXPECT_TRUE(f.client->calls.empty());
  const base::Error search_failed("search failed");
  // Set only after the log was checked. None of the earlier calls reached the search, so the first
  // one is the call made on the next line.
  f.client->FailCall("SearchAXElements", 1, search_failed);
  EXPECT_TRUE(f.inspection->FindElements(f.ctx, 5, d).error().SameAs(search_failed));
}

// Runs the same provider over the real client, where the first step, reading the focused window,
// is refused. The error therefore names that operation and not the search.
TEST(ElementInspectionTest, TheRealClientStopsAtThePlatformRefusal) {
  auto client = WrapLibnutcoreClient(libnutcore::New(Duration::zero(), Duration::zero(), ""));
  auto inspection = NewLibnutcoreElementInspectionProvider(client);
  auto ctx = base::Context::Background();
  auto r = inspection->GetElements(ctx, 5, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "getFocusedWindow on linux [ax.window.focused]: operation is not supported by the "
            "linked native backend on this platform: native platform unsupported");
  EXPECT_TRUE(base::Is(r.error(), common::ErrNativePlatformUnsupported));
  shared::WindowElementDescription d;
  d.Role = "AXButton";
  EXPECT_EQ(inspection->FindElement(ctx, 5, d).error().Message(), r.error().Message());
  // The empty description, and the zero limit below, are reported as invalid arguments although
  // the platform would refuse the call anyway, so validation comes first here as well.
  EXPECT_EQ(inspection->FindElements(ctx, 5, {}).error().Message(),
            "invalid native token: window element description");
  EXPECT_EQ(inspection->GetElements(ctx, 5, 0).error().Message(),
            "invalid native token: getElements [ax.element.search]");
}

// Each provider method is expected to make one client call with the same arguments and hand back
// its result. The log is compared as a whole, so an extra, missing or reordered call fails the
// test.
TEST(AccessibilityProviderTest, PassesEachCallThrough) {
  auto client = std::make_shared<testing::RecordingClient>();
  auto ax = NewLibnutcoreAccessibilityProvider(client);
  auto ctx = base::Context::Background();
  // The log shows only the scope of a reference, so the other values here are not compared.
  common::AXElementRef ref{"focused_window", 1, 2, {0, 1}};
  EXPECT_EQ(ax->Capabilities().List(), client->capabilities.List());
  EXPECT_TRUE(ax->FocusAXElement(ctx, ref).has_value());
  EXPECT_TRUE(ax->FocusElementAtPoint(ctx, {3, 4}).has_value());
  EXPECT_EQ(ax->GetElementAtPoint(ctx, {5, 6}).value().Role, "AXButton");
  EXPECT_EQ(ax->GetFocusedElement(ctx).value().Title, "focused");
  EXPECT_TRUE(ax->GetFocusedWindow(ctx).has_value());
  EXPECT_EQ(ax->GetPermissionSnapshot(ctx).value().ScreenRecording.Reason, "no");
  EXPECT_TRUE(ax->PerformAXElementAction(ctx, ref, "AXPress").has_value());
  EXPECT_TRUE(ax->PerformElementActionAtPoint(ctx, {7, 8}, "AXShowMenu").has_value());
  EXPECT_TRUE(ax->PerformFocusedElementAction(ctx, "AXConfirm").has_value());
  EXPECT_TRUE(ax->RaiseFocusedWindow(ctx).has_value());
  common::AXElementSearchQuery query;
  query.Scope = "frontmost_application";
  query.Role = "AXButton";
  query.Limit = 3;
  client->matches = {matchAt({1})};
  EXPECT_EQ(ax->SearchAXElements(ctx, query).value().size(), 1u);
  EXPECT_EQ(client->last_query->Role, "AXButton");
  EXPECT_EQ(client->last_query->Scope, "frontmost_application");
  EXPECT_EQ(client->calls,
            (Calls{"FocusAXElement(focused_window)", "FocusElementAtPoint(3,4)",
                   "GetElementAtPoint(5,6)", "GetFocusedElement()", "GetFocusedWindow()",
                   "GetPermissionSnapshot()", "PerformAXElementAction(focused_window, AXPress)",
                   "PerformElementActionAtPoint(7,8, AXShowMenu)",
                   "PerformFocusedElementAction(AXConfirm)", "RaiseFocusedWindow()",
                   "SearchAXElements()"}));

  // Empties the log so that the final check sees just the calls made with the cancelled context.
  client->calls.clear();
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(ax->RaiseFocusedWindow(cancelled).error(), base::kCanceled));
  EXPECT_FALSE(ax->GetFocusedWindow(cancelled).has_value());
  EXPECT_FALSE(ax->SearchAXElements(cancelled, query).has_value());
  EXPECT_TRUE(client->calls.empty());
}

// On this platform every accessibility call of the real client fails with
// the platform-unsupported operation error naming its own operation.
TEST(AccessibilityProviderTest, TheRealClientRefusesEveryCall) {
  auto ax = NewLibnutcoreAccessibilityProvider(
      WrapLibnutcoreClient(libnutcore::New(Duration::zero(), Duration::zero(), "")));
  auto ctx = base::Context::Background();
  common::AXElementRef ref{"focused_window", 1, 2, {0}};
  common::AXElementSearchQuery query;
  query.Scope = "focused_window";
  query.Limit = 5;
  // Each label joins an operation name and its capability in brackets, and the loop below builds
  // the expected message from it. Errors are copied out of the temporary results, so they outlive
  // the calls.
  const std::vector<std::pair<std::string, std::optional<base::Error>>> results = {
      {"getPermissionSnapshot [permissions.readiness]", ax->GetPermissionSnapshot(ctx).error()},
      {"getFocusedWindow [ax.window.focused]", ax->GetFocusedWindow(ctx).error()},
      {"getFocusedElement [ax.element.focused]", ax->GetFocusedElement(ctx).error()},
      {"getElementAtPoint [ax.element.at_point]", ax->GetElementAtPoint(ctx, {1, 1}).error()},
      {"raiseFocusedWindow [ax.window.raise.focused]", ax->RaiseFocusedWindow(ctx).error()},
      {"performFocusedElementAction [ax.element.action.focused]",
       ax->PerformFocusedElementAction(ctx, "AXPress").error()},
      {"performElementActionAtPoint [ax.element.action.at_point]",
       ax->PerformElementActionAtPoint(ctx, {1, 1}, "AXPress").error()},
      {"focusElementAtPoint [ax.element.focus.at_point]",
       ax->FocusElementAtPoint(ctx, {1, 1}).error()},
      {"searchAXElements [ax.element.search]", ax->SearchAXElements(ctx, query).error()},
      {"focusAXElement [ax.element.focus.match]", ax->FocusAXElement(ctx, ref).error()},
      {"performAXElementAction [ax.element.action.match]",
       ax->PerformAXElementAction(ctx, ref, "AXPress").error()},
  };
  for (const auto& [op, err] : results) {
    ASSERT_TRUE(err.has_value());
    // Splits at the first space to insert the platform: "getFocusedWindow [ax.window.focused]"
    // becomes "getFocusedWindow on linux [ax.window.focused]". The second part keeps its leading
    // space.
    const auto space = op.find(' ');
    EXPECT_EQ(err->Message(), op.substr(0, space) + " on linux" + op.substr(space) +
                                  ": operation is not supported by the linked native backend on "
                                  "this platform: native platform unsupported");
    EXPECT_TRUE(base::Is(*err, common::ErrNativePlatformUnsupported)) << op;
  }
  // The advertised capabilities have to agree with the refusals above, so a caller can learn this
  // without trying a search.
  EXPECT_FALSE(ax->Capabilities().Supports("ax.element.search"));
}

}  // namespace
}  // namespace vorlan::glimt::provider
