/* The native shim: a flat C interface over X11 and XTest (XShm for captures
 * where the server has it) that the bridge of package libnutcore calls.
 *
 * Every entry point answers a status code: 0 success, 1 invalid argument (a
 * name null or unknown; nothing was sent and no delay slept), 2 null output,
 * nothing produced, an allocation failure or an X error during the call, 3
 * not supported on this platform, 4 disabled by the safety model, 5 missing
 * permission, 6 no accessibility element (4 to 6 are never produced here).
 *
 * What the shim hands out (bitmaps, handle arrays, strings) is released only
 * through the matching glimt_free_ function; each accepts null.
 *
 * Threads: every call may come from any thread. One shim-wide mutex
 * serialises all X traffic on the one shared display connection; the
 * post-action delays and a highlight's duration are slept outside it. X
 * protocol errors and a lost connection are caught by the shim's handlers
 * and answered with status 2, never by ending the process. */
#ifndef VORLAN_GLIMT_NATIVE_LIBNUTCORE_SHIM_GLIMT_SHIM_H_
#define VORLAN_GLIMT_NATIVE_LIBNUTCORE_SHIM_GLIMT_SHIM_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct glimt_point {
  int64_t x;
  int64_t y;
} glimt_point;

typedef struct glimt_size {
  int64_t width;
  int64_t height;
} glimt_size;

typedef struct glimt_rect {
  int64_t x;
  int64_t y;
  int64_t width;
  int64_t height;
} glimt_rect;

typedef struct glimt_bitmap {
  int64_t width;
  int64_t height;
  int64_t byte_width;
  int64_t bits_per_pixel;
  int64_t bytes_per_pixel;
  int64_t image_len;
  uint8_t* image;
} glimt_bitmap;

typedef struct glimt_window_list {
  int64_t* handles;
  int64_t length;
} glimt_window_list;

typedef struct glimt_string_list {
  char** items;
  int64_t length;
} glimt_string_list;

typedef struct glimt_int64_list {
  int64_t* items;
  int64_t length;
} glimt_int64_list;

typedef struct glimt_permission_snapshot {
  int accessibility_granted;
  int accessibility_supported;
  int screen_recording_granted;
  int screen_recording_supported;
} glimt_permission_snapshot;

typedef struct glimt_window_metadata {
  int64_t handle;
  char* title;
  char* role;
  char* subrole;
  glimt_rect rect;
  int has_rect;
  int focused;
  int main;
  int minimized;
  int64_t owner_pid;
  char* owner_name;
  char* bundle_id;
} glimt_window_metadata;

typedef struct glimt_element_metadata {
  char* role;
  char* subrole;
  char* title;
  char* description;
  char* value;
  int enabled;
  int focused;
  glimt_rect frame;
  int has_frame;
  glimt_string_list actions;
} glimt_element_metadata;

typedef struct glimt_ax_element_ref {
  char* scope;
  int64_t owner_pid;
  int64_t window_handle;
  glimt_int64_list path;
} glimt_ax_element_ref;

typedef struct glimt_ax_element_match {
  glimt_ax_element_ref ref;
  glimt_element_metadata metadata;
  int64_t depth;
  glimt_point action_point;
  int has_action_point;
} glimt_ax_element_match;

typedef struct glimt_ax_element_match_list {
  glimt_ax_element_match* items;
  int64_t length;
} glimt_ax_element_match_list;

typedef struct glimt_ax_element_search_query {
  char* scope;
  char* role;
  char* subrole;
  char* title_contains;
  char* value_contains;
  char* description_contains;
  char* action;
  int32_t enabled_state; /* -1 any, 0 false, 1 true */
  int32_t focused_state;
  int64_t limit;
  int64_t max_depth;
} glimt_ax_element_search_query;

/* Pointer. */
int glimt_move_mouse(int64_t x, int64_t y);
int glimt_drag_mouse(int64_t x, int64_t y, const char* button);
int glimt_get_mouse_pos(glimt_point* out);
int glimt_mouse_click(const char* button, int32_t double_click);
int glimt_mouse_toggle(const char* state, const char* button);
int glimt_scroll_mouse(int32_t x, int32_t y);
int glimt_set_mouse_delay(int64_t milliseconds);

/* Keyboard. */
int glimt_key_tap(const char* key, const char* const* modifiers, int64_t modifier_count);
int glimt_key_toggle(const char* key, const char* state, const char* const* modifiers,
                     int64_t modifier_count);
int glimt_type_string(const char* text);
int glimt_type_string_delayed(const char* text, int32_t characters_per_minute);
int glimt_set_keyboard_delay(int64_t milliseconds);

/* Screen. */
int glimt_get_screen_size(glimt_size* out);
int glimt_highlight(int64_t x, int64_t y, int64_t width, int64_t height, int64_t duration_ms,
                    double opacity);
int glimt_capture_screen(const glimt_rect* region, glimt_bitmap** out);

/* Windows. */
int glimt_get_windows(glimt_window_list* out);
int glimt_get_active_window(int64_t* out);
int glimt_get_window_rect(int64_t handle, glimt_rect* out);
int glimt_get_window_title(int64_t handle, char** out);
int glimt_focus_window(int64_t handle, int* out);
int glimt_move_window(int64_t handle, int64_t x, int64_t y, int* out);
int glimt_resize_window(int64_t handle, int64_t width, int64_t height, int* out);

/* X display. */
int glimt_get_x_display_name(char** out);
int glimt_set_x_display_name(const char* name);

/* Accessibility and permissions: status 3 on Linux, arguments untouched. */
int glimt_get_permission_snapshot(glimt_permission_snapshot* out);
int glimt_get_focused_window_metadata(glimt_window_metadata* out);
int glimt_raise_focused_window(void);
int glimt_get_focused_element_metadata(glimt_element_metadata* out);
int glimt_perform_focused_element_action(const char* action);
int glimt_get_element_metadata_at_point(int64_t x, int64_t y, glimt_element_metadata* out);
int glimt_perform_element_action_at_point(int64_t x, int64_t y, const char* action);
int glimt_focus_element_at_point(int64_t x, int64_t y);
int glimt_search_ax_elements(const glimt_ax_element_search_query* query,
                             glimt_ax_element_match_list* out);
int glimt_focus_ax_element(const glimt_ax_element_ref* ref);
int glimt_perform_ax_element_action(const glimt_ax_element_ref* ref, const char* action);

/* Releases; each accepts null. */
void glimt_free_string(char* s);
void glimt_free_bitmap(glimt_bitmap* bitmap);
void glimt_free_window_list(glimt_window_list* list);
void glimt_free_window_metadata(glimt_window_metadata* metadata);
void glimt_free_element_metadata(glimt_element_metadata* metadata);
void glimt_free_ax_element_ref(glimt_ax_element_ref* ref);
void glimt_free_ax_element_match(glimt_ax_element_match* match);
void glimt_free_ax_element_match_list(glimt_ax_element_match_list* list);

#ifdef __cplusplus
}
#endif

#endif /* VORLAN_GLIMT_NATIVE_LIBNUTCORE_SHIM_GLIMT_SHIM_H_ */
