// kiv-invoke answers one command and ends, and most commands use neither the network nor the
// desktop's opener of folders; yet libcurl brings some 25 shared libraries of its own and GIO 7
// more, and loading them was most of the runner's start-up. So the runner is linked against these
// stand-ins for the functions it calls from the two: each loads the real library on first use
// (dlopen) and calls through. Linked with --as-needed, the runner then names neither library as a
// dependency. The window program links both directly.

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// The stand-in for curl_easy_setopt must be a function, not the checking macro curl.h defines.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <gio/gio.h>

namespace {

// The library, loaded once; a runner that cannot load it cannot do what was asked, so it ends
// here with the loader's reason.
void* load_library(const char* name) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "kiv-invoke: %s\n", ::dlerror());
        std::exit(127);
    }
    return handle;
}

template <typename Function> Function find_function(void* library, const char* name) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "kiv-invoke: %s\n", ::dlerror());
        std::exit(127);
    }
    return reinterpret_cast<Function>(symbol);
}

void* curl_library() {
    static void* const handle = load_library("libcurl.so.4");
    return handle;
}

void* gio_library() {
    static void* const handle = load_library("libgio-2.0.so.0");
    return handle;
}

} // namespace

// The real function of the same name and type, found once.
#define KIV_REAL(library, function)                                                                          \
    static const auto real = find_function<decltype(&function)>(library(), #function)

extern "C" {

CURLcode curl_global_init(long flags) {
    KIV_REAL(curl_library, curl_global_init);
    return real(flags);
}

CURL* curl_easy_init(void) {
    KIV_REAL(curl_library, curl_easy_init);
    return real();
}

void curl_easy_cleanup(CURL* handle) {
    KIV_REAL(curl_library, curl_easy_cleanup);
    real(handle);
}

void curl_easy_reset(CURL* handle) {
    KIV_REAL(curl_library, curl_easy_reset);
    real(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
    KIV_REAL(curl_library, curl_easy_perform);
    return real(handle);
}

// Every option takes one argument, whose type the option's number gives (curl.h: CURLOPTTYPE_*):
// a long, an object or function pointer, a curl_off_t, or a blob pointer.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    KIV_REAL(curl_library, curl_easy_setopt);
    va_list arguments;
    va_start(arguments, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = real(handle, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_OFF_T)
        code = real(handle, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_BLOB)
        code = real(handle, option, va_arg(arguments, curl_off_t));
    else
        code = real(handle, option, va_arg(arguments, void*));
    va_end(arguments);
    return code;
}

const char* curl_easy_strerror(CURLcode code) {
    KIV_REAL(curl_library, curl_easy_strerror);
    return real(code);
}

void curl_free(void* pointer) {
    KIV_REAL(curl_library, curl_free);
    real(pointer);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    KIV_REAL(curl_library, curl_slist_append);
    return real(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
    KIV_REAL(curl_library, curl_slist_free_all);
    real(list);
}

CURLU* curl_url(void) {
    KIV_REAL(curl_library, curl_url);
    return real();
}

void curl_url_cleanup(CURLU* handle) {
    KIV_REAL(curl_library, curl_url_cleanup);
    real(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    KIV_REAL(curl_library, curl_url_get);
    return real(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    KIV_REAL(curl_library, curl_url_set);
    return real(handle, what, part, flags);
}

gboolean g_app_info_launch_default_for_uri(const char* uri, GAppLaunchContext* context, GError** error) {
    KIV_REAL(gio_library, g_app_info_launch_default_for_uri);
    return real(uri, context, error);
}

} // extern "C"
