// Makes a copy of node.exe run one script as its program, as Electron's
// executable runs its app: Node's single executable application form. Adds
// the blob that `node --experimental-sea-config` made as the RT_RCDATA
// resource NODE_SEA_BLOB and flips the fuse that tells Node it is there.
// Used by scripts/test-node-win.sh for the stand-in Kavrel of the Node
// module's launch tests: the client must start the very process that
// reads, which a program that starts Node as its child is not.
//   sea-inject EXE BLOB
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static const char kFuse[] = "NODE_SEA_FUSE_fce680ab2cc467b6e072b8b5df1996b2:0";

static int fail(const char* what) {
  fprintf(stderr, "sea-inject: %s (error %lu)\n", what, (unsigned long)GetLastError());
  return 1;
}

static void* readAll(const wchar_t* name, DWORD* size) {
  HANDLE f = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) return NULL;
  LARGE_INTEGER n;
  void* data = NULL;
  DWORD got = 0;
  if (GetFileSizeEx(f, &n) && n.QuadPart > 0 && n.QuadPart < 0x40000000) {
    data = HeapAlloc(GetProcessHeap(), 0, (SIZE_T)n.QuadPart);
    if (data && !(ReadFile(f, data, (DWORD)n.QuadPart, &got, NULL) && got == n.QuadPart))
      data = NULL;
  }
  CloseHandle(f);
  *size = got;
  return data;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sea-inject EXE BLOB\n");
    return 2;
  }
  DWORD blobSize;
  void* blob = readAll(argv[2], &blobSize);
  if (!blob) return fail("read the blob");
  HANDLE u = BeginUpdateResourceW(argv[1], FALSE);
  if (!u) return fail("BeginUpdateResource");
  if (!UpdateResourceW(u, RT_RCDATA, L"NODE_SEA_BLOB", MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                       blob, blobSize))
    return fail("UpdateResource");
  if (!EndUpdateResourceW(u, FALSE)) return fail("EndUpdateResource");

  DWORD size;
  char* exe = readAll(argv[1], &size);
  if (!exe) return fail("read the executable");
  char* at = NULL;
  for (DWORD i = 0; i + sizeof kFuse - 1 <= size; i++) {
    if (exe[i] == 'N' && memcmp(exe + i, kFuse, sizeof kFuse - 1) == 0) {
      at = exe + i;
      break;
    }
  }
  if (!at) return fail("no fuse in the executable");
  HANDLE f = CreateFileW(argv[1], GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  LARGE_INTEGER pos;
  pos.QuadPart = at - exe + sizeof kFuse - 2;
  DWORD put = 0;
  if (f == INVALID_HANDLE_VALUE || !SetFilePointerEx(f, pos, NULL, FILE_BEGIN) ||
      !WriteFile(f, "1", 1, &put, NULL) || put != 1)
    return fail("flip the fuse");
  CloseHandle(f);
  return 0;
}
