// HTTP (http/transport): libcurl and the TLS, LDAP, SSH and Kerberos libraries
// it brings, mapped by the first request rather than at start.
#include "lazylib/lazylib.h"

VORLAN_LAZY_LIBRARY(curl, "libcurl.so.4")
VORLAN_LAZY_FUNCTION(curl, curl_easy_cleanup)
VORLAN_LAZY_FUNCTION(curl, curl_easy_getinfo)
VORLAN_LAZY_FUNCTION(curl, curl_easy_init)
VORLAN_LAZY_FUNCTION(curl, curl_easy_pause)
VORLAN_LAZY_FUNCTION(curl, curl_easy_perform)
VORLAN_LAZY_FUNCTION(curl, curl_easy_setopt)
VORLAN_LAZY_FUNCTION(curl, curl_easy_strerror)
VORLAN_LAZY_FUNCTION(curl, curl_global_init)
VORLAN_LAZY_FUNCTION(curl, curl_multi_add_handle)
VORLAN_LAZY_FUNCTION(curl, curl_multi_cleanup)
VORLAN_LAZY_FUNCTION(curl, curl_multi_info_read)
VORLAN_LAZY_FUNCTION(curl, curl_multi_init)
VORLAN_LAZY_FUNCTION(curl, curl_multi_perform)
VORLAN_LAZY_FUNCTION(curl, curl_multi_poll)
VORLAN_LAZY_FUNCTION(curl, curl_multi_remove_handle)
VORLAN_LAZY_FUNCTION(curl, curl_multi_wakeup)
VORLAN_LAZY_FUNCTION(curl, curl_slist_append)
VORLAN_LAZY_FUNCTION(curl, curl_slist_free_all)
