// tests/tty/hooks.h: whether the platform under test was built with its test hooks
// (ZOVEVERU_TIME_SCALE, ZOVEVERU_ONE_OPEN), as far as the including test's build says; the cases
// that need them skip without.
#pragma once

namespace zvtest {

// Not inline: each file keeps its own.
#ifdef ZOVEVERU_TEST_HOOKS
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

}  // namespace zvtest
