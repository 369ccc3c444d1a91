// libcurl is loaded on the first HTTP request instead of at program start:
// it brings some thirty shared libraries with it, and mapping them was most
// of what a `--help` run cost. This file stands in for the few libcurl
// functions the client calls and forwards each to the loaded library.
#ifdef TOVANE_LAZY_LIBCURL

#define CURL_DISABLE_TYPECHECK  // the setopt names must be functions here
#include "http/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace tovane::http {
namespace {

#ifdef __APPLE__
// dlopen tries these names in order and keeps the first that loads; if none loads, the failure
// text comes from the last attempt.
constexpr const char* kLibraryNames[] = {"libcurl.4.dylib", "libcurl.dylib"};
#else
constexpr const char* kLibraryNames[] = {"libcurl.so.4", "libcurl.so"};
#endif

using GenericFn = void (*)();

// Holds one pointer per libcurl function this file forwards. `ok` is true only when the library
// opened and every pointer was bound; `error` keeps the first failure's text.
struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMcode (*multi_timeout)(CURLM*, long*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  bool ok = false;
  std::string error;
};

// Stores whatever dlsym finds, null included, and writes the error only if none was written
// before, so the first missing name is the one reported.
template <class F>
bool Bind(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr && error.empty()) error = std::string("libcurl has no ") + name;
  return fn != nullptr;
}

// Runs once per process under call_once, so concurrent first requests share one attempt and all
// later calls return the same result. The library handle is never closed, so the bound pointers
// stay valid for the life of the process.
const Api& Load() {
  static Api api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = nullptr;
    for (const char* name : kLibraryNames) {
      // RTLD_NOW resolves all of libcurl's symbols at open time, so a broken dependency fails here
      // rather than inside a later call. RTLD_LOCAL keeps those symbols out of the way of
      // libraries loaded afterwards.
      if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    }
    if (lib == nullptr) {
      // dlerror can return null, so a fixed fallback text is used in that case.
      const char* why = dlerror();
      api.error = std::string("cannot load libcurl: ") + (why ? why : "not found");
      return;
    }
    std::string& e = api.error;
    // `&=` rather than `&&` binds every symbol even after one is missing. For example, if only
    // curl_easy_pause is absent, `ok` ends false and the error reads "libcurl has no
    // curl_easy_pause".
    bool ok = Bind(lib, "curl_global_init", api.global_init, e);
    ok &= Bind(lib, "curl_easy_init", api.easy_init, e);
    ok &= Bind(lib, "curl_easy_setopt", api.easy_setopt, e);
    ok &= Bind(lib, "curl_easy_getinfo", api.easy_getinfo, e);
    ok &= Bind(lib, "curl_easy_cleanup", api.easy_cleanup, e);
    ok &= Bind(lib, "curl_easy_pause", api.easy_pause, e);
    ok &= Bind(lib, "curl_easy_strerror", api.easy_strerror, e);
    ok &= Bind(lib, "curl_multi_init", api.multi_init, e);
    ok &= Bind(lib, "curl_multi_setopt", api.multi_setopt, e);
    ok &= Bind(lib, "curl_multi_cleanup", api.multi_cleanup, e);
    ok &= Bind(lib, "curl_multi_add_handle", api.multi_add_handle, e);
    ok &= Bind(lib, "curl_multi_remove_handle", api.multi_remove_handle, e);
    ok &= Bind(lib, "curl_multi_perform", api.multi_perform, e);
    ok &= Bind(lib, "curl_multi_poll", api.multi_poll, e);
    ok &= Bind(lib, "curl_multi_wakeup", api.multi_wakeup, e);
    ok &= Bind(lib, "curl_multi_timeout", api.multi_timeout, e);
    ok &= Bind(lib, "curl_multi_info_read", api.multi_info_read, e);
    ok &= Bind(lib, "curl_multi_strerror", api.multi_strerror, e);
    ok &= Bind(lib, "curl_share_init", api.share_init, e);
    ok &= Bind(lib, "curl_share_setopt", api.share_setopt, e);
    ok &= Bind(lib, "curl_share_cleanup", api.share_cleanup, e);
    ok &= Bind(lib, "curl_slist_append", api.slist_append, e);
    ok &= Bind(lib, "curl_slist_free_all", api.slist_free_all, e);
    // When `ok` is false, every wrapper below returns its failure value instead of calling
    // through.
    api.ok = ok;
  });
  return api;
}

// The variadic setters take one argument whose type the option number
// tells: libcurl groups its options in ranges of 10000 by argument type.
enum class ArgKind { kLong, kPointer, kFunction, kOffT };

// Rounds the option down to a multiple of 10000 to find its range. For example, 20011 becomes
// 20000, which is CURLOPTTYPE_FUNCTIONPOINT, so the argument is read as a function pointer.
// Object, string, slist and blob options all fall to the default case.
ArgKind KindOf(long option) {
  switch (option / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      return ArgKind::kLong;
    case CURLOPTTYPE_FUNCTIONPOINT:
      return ArgKind::kFunction;
    case CURLOPTTYPE_OFF_T:
      return ArgKind::kOffT;
    default:
      return ArgKind::kPointer;  // object, string and blob pointers
  }
}

// Reads the single variadic argument with the type its option range implies and passes it on with
// that same type. A mismatch would read the wrong number of bytes from the argument list. The
// caller owns `ap` and must call va_start and va_end around this.
template <class Code, class Handle, class Option, class Setter>
Code Forward(Setter setter, Handle* h, Option option, va_list ap, Code failed) {
  // Checks only that this particular setter was bound, not `api.ok`. A null setter, for example
  // when the library failed to open, yields `failed`.
  if (setter == nullptr) return failed;
  switch (KindOf(static_cast<long>(option))) {
    case ArgKind::kLong:
      return setter(h, option, va_arg(ap, long));
    case ArgKind::kFunction:
      return setter(h, option, va_arg(ap, GenericFn));
    case ArgKind::kOffT:
      return setter(h, option, va_arg(ap, curl_off_t));
    case ArgKind::kPointer:
      break;
  }
  // The pointer case is handled after the switch so that every path returns a value.
  return setter(h, option, va_arg(ap, void*));
}

}  // namespace

// Calling this function runs the load if none has happened yet. It returns the load's error text,
// which is empty once every symbol has bound.
std::string CurlLoadError() { return Load().error; }

}  // namespace tovane::http

using tovane::http::Load;

// libcurl's prototypes put an enum before the "...": va_start on it is what
// libcurl itself does, and these must keep its exact signatures.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

// Each wrapper's first Load() call triggers the lazy load. Every later call only reads the
// already-loaded result.
CURLcode curl_global_init(long flags) {
  return Load().ok ? Load().global_init(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init() { return Load().ok ? Load().easy_init() : nullptr; }
// Unlike the other wrappers, this does not check `ok`. It relies on Forward returning
// CURLE_FAILED_INIT when the setter is null.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const CURLcode r = tovane::http::Forward(Load().easy_setopt, h, option, ap, CURLE_FAILED_INIT);
  va_end(ap);
  return r;
}
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!Load().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // Only one argument is taken from the variadic list, and it is handed to libcurl's own variadic
  // getinfo as that single argument.
  void* out = va_arg(ap, void*);  // every CURLINFO takes a pointer to its result
  va_end(ap);
  return Load().easy_getinfo(h, info, out);
}
void curl_easy_cleanup(CURL* h) {
  if (Load().ok) Load().easy_cleanup(h);
}
CURLcode curl_easy_pause(CURL* h, int bitmask) {
  return Load().ok ? Load().easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}
const char* curl_easy_strerror(CURLcode code) {
  // Returns a fixed text rather than null, so callers that format the message always get a string.
  return Load().ok ? Load().easy_strerror(code) : "libcurl could not be loaded";
}
CURLM* curl_multi_init() { return Load().ok ? Load().multi_init() : nullptr; }
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const CURLMcode r =
      tovane::http::Forward(Load().multi_setopt, m, option, ap, CURLM_INTERNAL_ERROR);
  va_end(ap);
  return r;
}
CURLMcode curl_multi_cleanup(CURLM* m) {
  return Load().ok ? Load().multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return Load().ok ? Load().multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return Load().ok ? Load().multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return Load().ok ? Load().multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd* fds, unsigned int n, int timeout_ms,
                          int* numfds) {
  return Load().ok ? Load().multi_poll(m, fds, n, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wakeup(CURLM* m) {
  return Load().ok ? Load().multi_wakeup(m) : CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_timeout(CURLM* m, long* ms) {
  return Load().ok ? Load().multi_timeout(m, ms) : CURLM_INTERNAL_ERROR;
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return Load().ok ? Load().multi_info_read(m, left) : nullptr;
}
const char* curl_multi_strerror(CURLMcode code) {
  return Load().ok ? Load().multi_strerror(code) : "libcurl could not be loaded";
}
CURLSH* curl_share_init() { return Load().ok ? Load().share_init() : nullptr; }
CURLSHcode curl_share_cleanup(CURLSH* s) {
  // When libcurl is not loaded, both share functions return CURLSHE_NOT_BUILT_IN.
  return Load().ok ? Load().share_cleanup(s) : CURLSHE_NOT_BUILT_IN;
}
CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  if (!Load().ok) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode r;
  // CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take an int lock-data kind. The lock callbacks take a
  // function pointer. Any other option, such as CURLSHOPT_USERDATA, takes a pointer.
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      r = Load().share_setopt(s, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      r = Load().share_setopt(s, option, va_arg(ap, tovane::http::GenericFn));
      break;
    default:
      r = Load().share_setopt(s, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return r;
}
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return Load().ok ? Load().slist_append(list, s) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (Load().ok) Load().slist_free_all(list);
}

}  // extern "C"

#else  // libcurl linked at build time

#include "http/curl_loader.h"

namespace tovane::http {
// When libcurl is linked at build time, there is no load step that could fail, so the error text
// is always empty.
std::string CurlLoadError() { return {}; }
}  // namespace tovane::http

#endif
