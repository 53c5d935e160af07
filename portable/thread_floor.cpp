// The thread calls of a module that starts threads, bound to the versions
// that every glibc since 2.17 has. glibc 2.32 and 2.34 moved them into libc
// under new symbol versions; the functions behind the original versions are
// the same ones. Linked with the linker's --wrap for each, beside
// glibc_floor.cpp.
#include <pthread.h>
#include <signal.h>

extern "C" {

int belvan_pthread_create_2_2_5(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int belvan_pthread_join_2_2_5(pthread_t, void**);
int belvan_pthread_detach_2_2_5(pthread_t);
int belvan_pthread_sigmask_2_2_5(int, const sigset_t*, sigset_t*);
int belvan_pthread_setname_np_2_12(pthread_t, const char*);
__asm__(".symver belvan_pthread_create_2_2_5, pthread_create@GLIBC_2.2.5");
__asm__(".symver belvan_pthread_join_2_2_5, pthread_join@GLIBC_2.2.5");
__asm__(".symver belvan_pthread_detach_2_2_5, pthread_detach@GLIBC_2.2.5");
__asm__(".symver belvan_pthread_sigmask_2_2_5, pthread_sigmask@GLIBC_2.2.5");
__asm__(".symver belvan_pthread_setname_np_2_12, pthread_setname_np@GLIBC_2.12");

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                          void* arg) {
    return belvan_pthread_create_2_2_5(thread, attr, start, arg);
}
int __wrap_pthread_join(pthread_t thread, void** result) {
    return belvan_pthread_join_2_2_5(thread, result);
}
int __wrap_pthread_detach(pthread_t thread) { return belvan_pthread_detach_2_2_5(thread); }
int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    return belvan_pthread_sigmask_2_2_5(how, set, old);
}
int __wrap_pthread_setname_np(pthread_t thread, const char* name) {
    return belvan_pthread_setname_np_2_12(thread, name);
}

}
