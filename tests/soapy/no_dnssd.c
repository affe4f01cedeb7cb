// SPDX-License-Identifier: MIT
/* Preloaded into SoapySDRServer by the loopback test: a DNS-SD client that is always connected
 * and announces nothing, since the server stops without one and the test machine runs no
 * DNS-SD daemon. The server's own streaming is untouched. */
#include <stddef.h>

enum { kClientRunning = 2 };

typedef void (*client_callback)(void* client, int state, void* userdata);

static int g_client;
static int g_group;

void* avahi_client_new(const void* poll, int flags, client_callback callback, void* userdata,
                       int* error) {
    (void)poll;
    (void)flags;
    if (error != NULL) *error = 0;
    if (callback != NULL) callback(&g_client, kClientRunning, userdata);
    return &g_client;
}
void avahi_client_free(void* client) {
    (void)client;
}
int avahi_client_get_state(void* client) {
    (void)client;
    return kClientRunning;
}
int avahi_client_errno(void* client) {
    (void)client;
    return 0;
}
const char* avahi_client_get_host_name(void* client) {
    (void)client;
    return "localhost";
}
const char* avahi_client_get_host_name_fqdn(void* client) {
    (void)client;
    return "localhost.local";
}
const char* avahi_client_get_domain_name(void* client) {
    (void)client;
    return "local";
}
const char* avahi_client_get_version_string(void* client) {
    (void)client;
    return "none";
}
void* avahi_entry_group_new(void* client, void* callback, void* userdata) {
    (void)client;
    (void)callback;
    (void)userdata;
    return &g_group;
}
void* avahi_entry_group_get_client(void* group) {
    (void)group;
    return &g_client;
}
int avahi_entry_group_add_service_strlst(void* group, int interface, int protocol, int flags,
                                         const char* name, const char* type, const char* domain,
                                         const char* host, unsigned short port, void* txt) {
    (void)group, (void)interface, (void)protocol, (void)flags, (void)name, (void)type;
    (void)domain, (void)host, (void)port, (void)txt;
    return 0;
}
int avahi_entry_group_commit(void* group) {
    (void)group;
    return 0;
}
int avahi_entry_group_free(void* group) {
    (void)group;
    return 0;
}
