// libcurl, loaded the first time it is used.
//
// The module is not linked against libcurl: libcurl and the thirty-odd libraries it needs (TLS,
// LDAP, Kerberos, SSH, compression) are mapped only in a process that sends a webhook, an e-mail
// or a request to an https server. An engine that talks plain HTTP to its server (the engine
// client's own transport) never maps them, which takes about a seventh off an engine's start and
// more when many engines start at once.
//
// The functions below carry libcurl's names and forward to the library's own, so the code that
// uses libcurl reads as usual. They are hidden: nothing outside this module can bind to them, and
// the library (opened with RTLD_LOCAL) keeps calling its own functions. When libcurl cannot be
// loaded, curl_easy_init returns null and curl_global_init fails, which every caller handles as a
// client that cannot be set up.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// The library's functions, or null when it cannot be loaded (or lacks one of them). Loaded once;
// never unloaded, since handles and its global state live until the process ends.
const Curl* curl() {
  static const Curl* loaded = []() -> const Curl* {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Curl c;
    bool ok = resolve(lib, "curl_global_init", c.global_init) && resolve(lib, "curl_easy_init", c.easy_init) &&
              resolve(lib, "curl_easy_setopt", c.easy_setopt) &&
              resolve(lib, "curl_easy_getinfo", c.easy_getinfo) &&
              resolve(lib, "curl_easy_perform", c.easy_perform) && resolve(lib, "curl_easy_reset", c.easy_reset) &&
              resolve(lib, "curl_easy_cleanup", c.easy_cleanup) &&
              resolve(lib, "curl_easy_strerror", c.easy_strerror) &&
              resolve(lib, "curl_slist_append", c.slist_append) &&
              resolve(lib, "curl_slist_free_all", c.slist_free_all);
    return ok ? &c : nullptr;
  }();
  return loaded;
}

}  // namespace

// Hidden: only this module's code binds to them.
#define TOLVANE_CURL_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

TOLVANE_CURL_HIDDEN CURLcode curl_global_init(long flags) {
  const Curl* c = curl();
  return c ? c->global_init(flags) : CURLE_FAILED_INIT;
}

TOLVANE_CURL_HIDDEN CURL* curl_easy_init() {
  const Curl* c = curl();
  return c ? c->easy_init() : nullptr;
}

// The one value after the option has the type that the option's number range says, as libcurl
// itself reads it: a long, an object or function pointer, a curl_off_t, or a blob pointer.
TOLVANE_CURL_HIDDEN CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const Curl* c = curl();
  if (!c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c->easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = c->easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c->easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = c->easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every kind of information is written through one pointer.
TOLVANE_CURL_HIDDEN CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Curl* c = curl();
  if (!c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = c->easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

TOLVANE_CURL_HIDDEN CURLcode curl_easy_perform(CURL* h) {
  const Curl* c = curl();
  return c ? c->easy_perform(h) : CURLE_FAILED_INIT;
}

TOLVANE_CURL_HIDDEN void curl_easy_reset(CURL* h) {
  if (const Curl* c = curl()) c->easy_reset(h);
}

TOLVANE_CURL_HIDDEN void curl_easy_cleanup(CURL* h) {
  if (const Curl* c = curl()) c->easy_cleanup(h);
}

TOLVANE_CURL_HIDDEN const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = curl();
  return c ? c->easy_strerror(code) : "libcurl cannot be loaded";
}

TOLVANE_CURL_HIDDEN curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl* c = curl();
  return c ? c->slist_append(list, text) : nullptr;
}

TOLVANE_CURL_HIDDEN void curl_slist_free_all(curl_slist* list) {
  if (const Curl* c = curl()) c->slist_free_all(list);
}

}  // extern "C"
