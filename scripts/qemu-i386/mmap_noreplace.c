// Preloaded into Wine's 32-bit processes where they run under qemu-user.
//
// Wine's 32-bit loader reserves its address space with MAP_FIXED_NOREPLACE.
// qemu-user 7.2 ignores that flag: a range that is already taken is mapped
// somewhere else instead of failing. Wine keeps the misplaced blocks and then
// probes the upper 2 GiB in 64 KiB pieces, which makes every 32-bit process
// take about a minute to start. This wrapper gives mmap the kernel's answer
// again (EEXIST when the range is taken), so a process starts in about a
// second.
//
// The same file is built for x86-64, where it is empty: LD_PRELOAD names
// both builds through a literal $LIB, so each process loads its own and the
// 64-bit Wine processes print no "wrong ELF class" warning.
#if defined(__i386__)

#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

// mmap2 takes its offset in units of 4096 bytes on every i386 kernel.
enum { kMmap2Unit = 4096 };

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t offset) {
  // An offset the system call cannot express is refused as the kernel
  // would; passing it through crashed Wine.
  if (offset < 0 || offset % kMmap2Unit != 0 || (uint64_t)offset / kMmap2Unit > UINT32_MAX) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  long got = syscall(SYS_mmap2, addr, len, prot, flags, fd,
                     (unsigned long)((uint64_t)offset / kMmap2Unit));
  void* p = (void*)got;
  if (p == MAP_FAILED) return MAP_FAILED;
  if ((flags & MAP_FIXED_NOREPLACE) && p != addr) {
    syscall(SYS_munmap, p, len);
    errno = EEXIST;
    return MAP_FAILED;
  }
  return p;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  return mmap64(addr, len, prot, flags, fd, offset);
}

#endif
