// The accessibility and permission entry points, which have no X11 form:
// each answers 3 and leaves its arguments as they were.
#include "glimt/native/libnutcore/shim/glimt_shim.h"

extern "C" {

int glimt_get_permission_snapshot(glimt_permission_snapshot*) { return 3; }
int glimt_get_focused_window_metadata(glimt_window_metadata*) { return 3; }
int glimt_raise_focused_window(void) { return 3; }
int glimt_get_focused_element_metadata(glimt_element_metadata*) { return 3; }
int glimt_perform_focused_element_action(const char*) { return 3; }
int glimt_get_element_metadata_at_point(int64_t, int64_t, glimt_element_metadata*) { return 3; }
int glimt_perform_element_action_at_point(int64_t, int64_t, const char*) { return 3; }
int glimt_focus_element_at_point(int64_t, int64_t) { return 3; }
int glimt_search_ax_elements(const glimt_ax_element_search_query*, glimt_ax_element_match_list*) {
  return 3;
}
int glimt_focus_ax_element(const glimt_ax_element_ref*) { return 3; }
int glimt_perform_ax_element_action(const glimt_ax_element_ref*, const char*) { return 3; }

// No such record is ever filled here, so there is nothing to release.
void glimt_free_window_metadata(glimt_window_metadata*) {}
void glimt_free_element_metadata(glimt_element_metadata*) {}
void glimt_free_ax_element_ref(glimt_ax_element_ref*) {}
void glimt_free_ax_element_match(glimt_ax_element_match*) {}
void glimt_free_ax_element_match_list(glimt_ax_element_match_list*) {}

}  // extern "C"
