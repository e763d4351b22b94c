// The native search library's C-callable front door.
//
// Each search walks a file or folder tree in parallel with the file tools'
// one walk (ignorer.h: git's ignore rules, tracked files kept, .vorlanignore;
// hidden names, links and names holding a newline or a tab left out; a
// file abandoned at its first NUL) and writes one record per matching line
// into fd:
//   "<path>\t<line number>\t<line text with its own terminator>\n"
// then, when the global match limit cut the search short, once:
//   "__GGREP_TRUNCATED__\t<counter>\tmatch_limit_reached\n",
// and last, when .vorlanignore hid files that git tracks, once:
//   "__GGREP_TRACKED_LEFT_OUT__\t<files>\tproduct_rules\n".
// top (NULL or empty: path) is where the ignore files count from outside a
// repository: the workspace's root when path lies below it.
// GGREP_MAX_MATCHES (default 1000) and GGREP_MAX_DEPTH (default 20, the root
// is level 0) are read from the environment at the start of every search.
//
// The library owns fd from the moment of the call and closes it before
// returning, on every path. The process must ignore SIGPIPE, so that a
// reader that goes away ends the search with status 0 instead of the process.
//
// Status: 0 done; 1 pattern or path null; 2 pattern not UTF-8; 3 path not
// UTF-8; 4 search failed (the pattern did not compile: its text begins with
// "regex parse error:"); 5 internal fault. On failure *error_text (when
// error_text is not null) receives a text to release with
// ggrep_wrapper_string_free.
//
// Threads: a call runs the walk's worker threads and one writer thread and
// joins them all before returning. Calls share no state, but nothing here
// keeps concurrent calls from competing for the machine; callers serialise.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int ggrep_wrapper_search_fd(const char* pattern, const char* path, const char* top, int fd,
                            char** error_text);
int ggrep_wrapper_search_fixed_fd(const char* pattern, const char* path, const char* top, int fd,
                                  char** error_text);
void ggrep_wrapper_string_free(char* text);

#ifdef __cplusplus
}
#endif
