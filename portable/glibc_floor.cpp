// Lets a module built against a current glibc load on glibc 2.17 and later,
// which is what a manylinux_2_17 wheel promises. Linked only with
// BELVAN_MANYLINUX, together with the static C++ runtime and the linker's
// --wrap for these two symbols, which sends every reference to them, ours
// and the runtime's, here instead.
#include <pthread.h>

extern "C" {

// glibc 2.34 moved pthread_once into libc under a new symbol version; the
// function behind the original version is the same one, and every glibc has it.
int belvan_pthread_once_2_2_5(pthread_once_t* once, void (*init)());
__asm__(".symver belvan_pthread_once_2_2_5, pthread_once@GLIBC_2.2.5");

int __wrap_pthread_once(pthread_once_t* once, void (*init)()) {
    return belvan_pthread_once_2_2_5(once, init);
}

// glibc 2.32 added this flag, which lets the C++ runtime skip atomic
// operations while a process has one thread. Never set, it keeps them
// always on: always correct, and the flag need not exist.
char __wrap___libc_single_threaded = 0;

}
