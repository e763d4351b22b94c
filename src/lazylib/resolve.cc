#include "lazylib/lazylib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex& lazyLibraryMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Opens the function's library when it is not open yet and resolves the
// function, once; answers where calls go. Aborts when either is missing.
extern "C" void* vorlan_lazy_resolve(vorlan::lazylib::LazyFunction* fn) {
  if (void* t = __atomic_load_n(&fn->target, __ATOMIC_ACQUIRE)) return t;
  std::lock_guard lock(lazyLibraryMu());
  if (fn->target) return fn->target;
  vorlan::lazylib::LazyLibrary* lib = fn->library;
  if (!lib->handle) {
    lib->handle = ::dlopen(lib->soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle) {
      std::fprintf(stderr, "vorlan: cannot load %s: %s\n", lib->soname, ::dlerror());
      std::abort();
    }
  }
  void* t = ::dlsym(lib->handle, fn->name);
  if (!t) {
    std::fprintf(stderr, "vorlan: %s has no function %s\n", lib->soname, fn->name);
    std::abort();
  }
  __atomic_store_n(&fn->target, t, __ATOMIC_RELEASE);
  return t;
}

#if defined(__x86_64__) && defined(__ELF__)
// The first call of an entry: %r11 holds its record and every argument
// register still holds the caller's arguments (and %al the vector count of a
// variadic call). They are kept across the resolver, then the call goes on to
// the real function as if it had been made directly. On entry %rsp is 8 past
// a 16-byte boundary; the frame below keeps the resolver's call aligned.
asm(R"(
  .pushsection .text
  .globl vorlan_lazy_first_call
  .hidden vorlan_lazy_first_call
  .type vorlan_lazy_first_call, @function
  .p2align 4
vorlan_lazy_first_call:
  endbr64
  pushq %rbp
  movq %rsp, %rbp
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq %r11, %rdi
  call vorlan_lazy_resolve@PLT
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $136, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  jmp *%r11
  .size vorlan_lazy_first_call, . - vorlan_lazy_first_call
  .popsection
)");
#endif
