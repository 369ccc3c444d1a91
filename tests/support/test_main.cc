// The main of every test binary. Like the program itself, it ends with
// _Exit: a bridge may leave a pump blocked on its input by design, and
// exit-time destructors (OpenSSL's among them) must not run under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVANE_HAS_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOVANE_HAS_LSAN 1
#endif
#ifdef TOVANE_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#ifdef TOVANE_HAS_LSAN
  // _Exit skips the leak check that would run at exit: run it here.
  if (__lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
#endif
  std::fflush(nullptr);
  std::_Exit(rc);
}
